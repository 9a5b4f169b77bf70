// Entries made ahead into a spill, in memory or in a temporary file, then copied into their
// output: the same bytes and the same result as writing the output directly.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "archive.h"
#include "data.h"
#include "entry.h"
#include "pak_writer.h"
#include "platform.h"
#include "scratch.h"
#include "spill.h"

namespace {

using testsupport::zlib_compress;

// Compares two ways of writing an entry: straight to its output, and through a Spill that is
// filled first and copied in later. Each SpillRow is turned into a one-entry archive, whose direct
// output is the reference for the spilled one. A spill takes its memory from a SpillBudget when it
// is made and gives it back when destroyed, so the tests depend on how long the spills live. The
// last two tests cover the choice between memory and a temporary file, and the cases where fill
// must return false.
struct SpillRow {
    const char* what;
    std::string payload;
    std::uint32_t stored_size, unpacked_size;
    bool in_memory;
};

void PrintTo(const SpillRow& row, std::ostream* os) { *os << row.what; }

// A zlib stream ends with its Adler-32 checksum, so flipping one bit of the last byte leaves the
// compressed data intact and fails only the final check. The length stays the same, which lets the
// rows use the size of the undamaged stream. The stream must not be empty.
std::string with_bad_adler(std::string stream) {
    stream.back() = static_cast<char>(stream.back() ^ 1);
    return stream;
}

// These four are initialised in the order written, so the bodies must stay above the streams
// compressed from them.
const std::string small_body = testsupport::text(300000, "small");
const std::string large_body = testsupport::text(6 << 20, "large");
const std::string small_stream = zlib_compress(small_body, 6);
const std::string large_stream = zlib_compress(large_body, 6);

// Members are destroyed in reverse order, so the open file goes before the directory it lies in.
struct Archive {
    testsupport::ScratchDir dir;
    platform::File file;
    EntryRecord record;
    explicit Archive(const SpillRow& row) {
        testsupport::write_file(dir / "a.pak", "head" + row.payload);
        file = platform::File(platform::open_for_reading(dir / "a.pak"));
        // The length of "head": the payload does not start at 0, so a reader that ignored the
        // offset would give other bytes.
        record.data_offset = 4;
        record.stored_size = row.stored_size;
        record.unpacked_size = row.unpacked_size;
    }
};

std::string written_directly(const Archive& archive, OutputResult& result) {
    testsupport::ScratchDir out;
    platform::File file(platform::create_for_writing(out / "direct"));
    EntryWriter writer;
    result = writer.write(archive.file.get(), archive.record, file.get());
    // Closed before the file is read back by name, and before the scratch directory goes out of
    // scope.
    file.close();
    return testsupport::read_file(out / "direct");
}

class Spilled : public ::testing::TestWithParam<SpillRow> {};

TEST_P(Spilled, CopiedInGivesWhatTheDirectWriteGives) {
    const SpillRow& row = GetParam();
    Archive archive(row);
    OutputResult direct;
    const std::string expected = written_directly(archive, direct);
    // A direct write that failed would leave nothing to compare the spill with, so the test stops
    // here.
    ASSERT_EQ(direct.status, OutputStatus::written);

    // What was there before is kept until the copy, which writes over it, shorter or longer.
    for (const std::string& before : {std::string("old"), std::string(expected.size() + 5000, 'o')}) {
        testsupport::ScratchDir out;
        testsupport::make_dirs(out / "sub");
        testsupport::write_file(out / "sub/target", before);
        platform::OutputDirectory output;
        ASSERT_TRUE(output.open(out.path()));
        SpillBudget budget(8 << 20);
        {
            // The inner block ends the spill's life before the budget is checked below.
            Spill spill(archive.record, budget, output, "sub/target");
            EXPECT_EQ(spill.in_memory(), row.in_memory);
            EntryWriter writer;
            ASSERT_TRUE(spill.fill(writer, archive.file.get(), archive.record, nullptr));
            EXPECT_EQ(spill.result().stored_after_failed_inflation, direct.stored_after_failed_inflation);
            EXPECT_EQ(spill.size(), expected.size());
            // Nothing of the spill shows below the output directory, and the output is untouched.
            EXPECT_EQ(testsupport::snapshot(out.path()),
                      (std::map<std::string, std::string>{{"sub", "<dir>"}, {"sub/target", before}}));
            platform::File target(output.open_for_writing("sub/target"));
            // Sets the final length before the copy. With the longer old contents, 5000 bytes more
            // than the entry, the tail must not survive behind the new bytes.
            ASSERT_TRUE(platform::truncate_file_to(target.get(), spill.size()));
            ASSERT_TRUE(spill.copy_into(target.get()));
            // A write error may be reported only at close, so its result counts too.
            ASSERT_EQ(target.close(), 0);
        }
        EXPECT_EQ(budget.left(), std::size_t{8 << 20}) << "the memory went back to the budget";
        EXPECT_TRUE(testsupport::read_file(out / "sub/target") == expected) << before.size();
        // The two are "sub" and "sub/target": no temporary file is left behind.
        EXPECT_EQ(testsupport::snapshot(out.path()).size(), 2u);
    }
}

// The row claiming 0xFFFFFFF0 bytes expects a file although its stream is the small one: the
// choice is made from the record's sizes before anything is inflated, and that claim is far beyond
// the 8 MiB budget.
INSTANTIATE_TEST_SUITE_P(
    Entries, Spilled,
    ::testing::Values(
        SpillRow{"small, inflates", small_stream, static_cast<std::uint32_t>(small_stream.size()),
                 static_cast<std::uint32_t>(small_body.size()), true},
        SpillRow{"small, damaged: written as stored", with_bad_adler(small_stream),
                 static_cast<std::uint32_t>(small_stream.size()), static_cast<std::uint32_t>(small_body.size()), true},
        SpillRow{"small, one byte too few claimed: written as stored", small_stream,
                 static_cast<std::uint32_t>(small_stream.size()), static_cast<std::uint32_t>(small_body.size() - 1),
                 true},
        SpillRow{"claims far more than it holds", small_stream, static_cast<std::uint32_t>(small_stream.size()),
                 0xFFFFFFF0u, false},
        SpillRow{"large, inflates", large_stream, static_cast<std::uint32_t>(large_stream.size()),
                 static_cast<std::uint32_t>(large_body.size()), false},
        SpillRow{"large, damaged: written as stored", with_bad_adler(large_stream),
                 static_cast<std::uint32_t>(large_stream.size()), static_cast<std::uint32_t>(large_body.size()),
                 false},
        SpillRow{"stored", small_body, static_cast<std::uint32_t>(small_body.size()),
                 static_cast<std::uint32_t>(small_body.size()), true}));

// An output directory and an archive that is nothing but small_stream, so the payload starts at 0
// and ends exactly at the end of the file.
struct Setting {
    testsupport::ScratchDir out;
    platform::OutputDirectory output;
    testsupport::ScratchDir archive_dir;
    platform::File archive;
    EntryRecord record;
    Setting() {
        // An ASSERT returns from the function it stands in, which a constructor does not allow, so
        // this is an EXPECT.
        EXPECT_TRUE(output.open(out.path()));
        testsupport::write_file(archive_dir / "a.pak", small_stream);
        archive = platform::File(platform::open_for_reading(archive_dir / "a.pak"));
        record.data_offset = 0;
        record.stored_size = static_cast<std::uint32_t>(small_stream.size());
        record.unpacked_size = static_cast<std::uint32_t>(small_body.size());
    }
};

TEST(Spill, MemoryWithinTheBudgetElseATemporaryFile) {
    Setting s;
    testsupport::write_file(s.out / "target", "old");
    // Room for one spill of this record and 10 bytes over. Both spills are alive together, so the
    // second finds only those 10.
    SpillBudget budget(Spill::most_bytes(s.record) + 10);
    Spill first(s.record, budget, s.output, "target");
    Spill second(s.record, budget, s.output, "target");
    EXPECT_TRUE(first.in_memory());
    EXPECT_FALSE(second.in_memory()) << "the budget held one";
    EntryWriter writer;
    ASSERT_TRUE(second.fill(writer, s.archive.get(), s.record, nullptr));
    // Only "target" is listed, although the second spill is filled and still alive.
    EXPECT_EQ(testsupport::snapshot(s.out.path()).size(), 1u);
}

// Where the spill cannot be had, or cannot take the bytes, fill says so: the entry is then
// written at its turn as without a spill.
TEST(Spill, FailsWhereItCannotBeHadOrFilled) {
    Setting s;
    testsupport::make_dirs(s.out / "real");
    testsupport::write_file(s.out / "real/target", "old");
    ASSERT_EQ(symlink("real", (s.out / "link").c_str()), 0);
    testsupport::ScratchDir elsewhere;
    ASSERT_EQ(symlink(elsewhere.path().c_str(), (s.out / "away").c_str()), 0);
    // With no budget at all, each spill here has to use a temporary file.
    SpillBudget none(0);
    EntryWriter writer;
    // Its directory reached through a link, even one that stays inside: no temporary file.
    for (const char* native : {"link/target", "away/target", "missing/target"}) {
        Spill spill(s.record, none, s.output, native);
        EXPECT_FALSE(spill.fill(writer, s.archive.get(), s.record, nullptr)) << native;
    }
    EXPECT_TRUE(testsupport::snapshot(elsewhere.path()).empty());

    // The payload beyond the end of the archive: a read failure, left to the turn.
    EntryRecord beyond = s.record;
    // The archive is exactly stored_size bytes long, so a payload starting at 100 runs 100 bytes
    // past its end.
    beyond.data_offset = 100;
    Spill unread(beyond, none, s.output, "real/target");
    EXPECT_FALSE(unread.fill(writer, s.archive.get(), beyond, nullptr));

    // No room for the bytes (the file size limit, as a full disk): the fill fails.
    ::signal(SIGXFSZ, SIG_IGN);
    struct rlimit before;
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &before), 0);
    struct rlimit limited = before;
    // Only the soft limit is lowered; the hard one stays, so the process may raise it again
    // without privileges.
    limited.rlim_cur = 4096;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limited), 0);
    Spill full(s.record, none, s.output, "real/target");
    const bool filled = full.fill(writer, s.archive.get(), s.record, nullptr);
    // The limit holds for the whole process, so it is restored before the result is checked and
    // anything is reported.
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &before), 0);
    EXPECT_FALSE(filled);

    // Set before fill begins, so the spill must give up although record, archive and directory are
    // all good.
    std::atomic<bool> cancelled{true};
    Spill stopped(s.record, none, s.output, "real/target");
    EXPECT_FALSE(stopped.fill(writer, s.archive.get(), s.record, &cancelled));
    // The four are "real", "real/target", "link" and "away": none of the failed spills left a
    // file, though some still exist.
    EXPECT_EQ(testsupport::snapshot(s.out.path()).size(), 4u);
}

}  // namespace
