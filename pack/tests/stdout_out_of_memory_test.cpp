// extract -O with memory running out at each allocation in turn: the run ends for want of
// memory and says nothing itself, what reached the stream is whole entries, never a part of
// a failed inflation, and nothing leaks or stays open.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "allocation_hook.h"
#include "data.h"
#include "extract_stdout.h"
#include "outcome_text.h"
#include "pak_writer.h"
#include "scratch.h"

namespace {

int open_descriptors() {
    int count = 0;
    for (int fd = 0; fd < 1024; ++fd) count += ::fcntl(fd, F_GETFD) != -1;
    return count;
}

TEST(StdoutOutOfMemory, EachFailedAllocationEndsTheRun) {
    testsupport::ScratchDir scratch;
    std::vector<testsupport::PakEntry> entries;
    std::vector<std::string> contents;
    for (int i = 0; i < 12; ++i) {
        const std::string name = "f" + std::to_string(i);
        contents.push_back(testsupport::text(i % 2 ? 3000 : 40000, name));
        entries.push_back(i % 2 ? testsupport::stored_entry(name, contents.back())
                                : testsupport::compressed_entry(name, contents.back()));
    }
    const std::string archive = scratch / "in.pak";
    testsupport::write_file(archive, testsupport::build_pak(entries));
    std::string whole;
    for (const std::string& c : contents) whole += c;

    const int saved_out = ::dup(1), saved_err = ::dup(2);
    const int descriptors = open_descriptors();
    bool completed = false;
    int failed_runs = 0;
    for (int nth = 1; !completed && nth < 10000; ++nth) {
        const std::string out_path = scratch / "out", err_path = scratch / "err";
        const int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(out, 1);
        ::dup2(err, 2);
        ::close(out);
        ::close(err);
        allocation_hook::fail_allocation(nth);
        const StreamRun run = extract_to_stdout(archive, {}, {});
        const int made = allocation_hook::allocations_made();
        allocation_hook::fail_allocation(0);
        std::fflush(stderr);
        ::dup2(saved_out, 1);
        ::dup2(saved_err, 2);
        const std::string written = testsupport::read_file(out_path);
        const std::string said = testsupport::read_file(err_path);
        completed = made < nth;
        if (completed) {
            EXPECT_EQ(run.result.status, 0);
            EXPECT_TRUE(written == whole);
        } else {
            ++failed_runs;
            EXPECT_EQ(run.result.status, -1) << nth;
            EXPECT_EQ(failure_text(run.result, archive, ""), archive + ": out of memory\n") << nth;
            EXPECT_EQ(run.stop, StreamStop::none) << nth;
            // Whole entries, in order, and no more.
            std::string prefix;
            for (std::size_t i = 0; i < contents.size() && prefix.size() < written.size(); ++i) prefix += contents[i];
            EXPECT_TRUE(written == prefix) << nth << ": " << written.size() << " bytes";
        }
        EXPECT_EQ(said, "") << nth;  // the program speaks, not the walk
        EXPECT_EQ(open_descriptors(), descriptors) << nth;
    }
    EXPECT_TRUE(completed);
    EXPECT_GT(failed_runs, 12);  // every entry's buffers, at least
    ::close(saved_out);
    ::close(saved_err);
}

}  // namespace
