// EntryStreamer: an entry's bytes to a stream, one pass or two, and what it says when the
// archive or the stream fails it.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "pipe_output.h"
#include "pak_writer.h"
#include "scratch.h"

namespace {

using testsupport::ScratchDir;

// Everything written to the pipe's other end, read on a thread so that large entries fit.
class Pipe {
public:
    Pipe() {
        EXPECT_EQ(::pipe(ends_), 0);
        reader_ = std::thread([this] {
            char buffer[65536];
            for (ssize_t got; (got = ::read(ends_[0], buffer, sizeof buffer)) > 0;) seen_.append(buffer, got);
        });
    }
    ~Pipe() { finish(); }
    int in() const { return ends_[1]; }
    const std::string& finish() {
        if (ends_[1] >= 0) ::close(ends_[1]);
        ends_[1] = -1;
        if (reader_.joinable()) reader_.join();
        return seen_;
    }

private:
    int ends_[2] = {-1, -1};
    std::thread reader_;
    std::string seen_;
};

struct Archive {
    ScratchDir scratch;
    platform::File file;
    EntryRecord record;
    std::string payload;
};

// One entry's payload at offset 0 of a file; the record describes it.
void make_archive(Archive& a, const testsupport::PakEntry& entry) {
    testsupport::write_file(a.scratch / "a.pak", entry.payload);
    a.file = platform::File(platform::open_for_reading(a.scratch / "a.pak"));
    a.record.data_offset = 0;
    a.record.stored_size = entry.stored_size;
    a.record.unpacked_size = entry.unpacked_size;
    a.payload = entry.payload;
}

TEST(EntryStreamer, HeldOrInflatedTwiceTheBytesAreTheSame) {
    std::string text;
    for (int i = 0; text.size() < 300000; ++i) text += std::to_string(i) + ",";
    testsupport::PakEntry bad = testsupport::compressed_entry("x", text);
    bad.payload.back() = static_cast<char>(bad.payload.back() ^ 1);
    struct Case {
        const char* label;
        testsupport::PakEntry entry;
        std::string out;
        bool as_stored;
    };
    for (const Case& c : std::vector<Case>{
             {"Stored", testsupport::stored_entry("x", text), text, false},
             {"Inflates", testsupport::compressed_entry("x", text), text, false},
             {"DoesNotInflate", bad, bad.payload, true},
         }) {
        // Held whole, and held only in part (a small limit and small pieces: the second pass).
        for (std::size_t held : {std::size_t{1} << 20, std::size_t{1000}}) {
            Archive a;
            make_archive(a, c.entry);
            EntryStreamer streamer(held, 512, 4096);
            Pipe pipe;
            const PipeResult r = streamer.write(a.file.get(), a.record, pipe.in());
            EXPECT_EQ(r.status, PipeStatus::written) << c.label << held;
            EXPECT_EQ(r.stored_after_failed_inflation, c.as_stored) << c.label << held;
            EXPECT_TRUE(pipe.finish() == c.out) << c.label << held;
        }
    }
}

TEST(EntryStreamer, ReportsAFailedReadAndAFailedWrite) {
    const std::string text(100000, 'q');
    ::signal(SIGPIPE, SIG_IGN);
    for (bool compressed : {false, true}) {
        const testsupport::PakEntry entry =
            compressed ? testsupport::compressed_entry("x", text) : testsupport::stored_entry("x", text);
        {
            // The archive holds half the payload: nothing of a compressed entry goes out.
            Archive a;
            make_archive(a, entry);
            testsupport::write_file(a.scratch / "a.pak", a.payload.substr(0, a.payload.size() / 2));
            EntryStreamer streamer;
            Pipe pipe;
            const PipeResult r = streamer.write(a.file.get(), a.record, pipe.in());
            EXPECT_EQ(r.status, PipeStatus::read_failed) << compressed;
            EXPECT_EQ(r.error, 0) << compressed;
            EXPECT_EQ(r.partly_written, !compressed) << compressed;
            if (compressed) {
                EXPECT_EQ(pipe.finish(), "");
            }
        }
        {
            // Nobody reads the stream.
            Archive a;
            make_archive(a, entry);
            int ends[2];
            ASSERT_EQ(::pipe(ends), 0);
            ::close(ends[0]);
            EntryStreamer streamer;
            const PipeResult r = streamer.write(a.file.get(), a.record, ends[1]);
            ::close(ends[1]);
            EXPECT_EQ(r.status, PipeStatus::write_failed) << compressed;
            EXPECT_EQ(r.error, EPIPE) << compressed;
        }
    }
    ::signal(SIGPIPE, SIG_DFL);
}

}  // namespace
