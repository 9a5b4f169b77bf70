// The launcher the program tests start programs with: a program is given descriptors 0-2 and
// nothing more, as a shell gives them, so that tests near the descriptor limit count what
// they mean to.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "scratch.h"

namespace {

TEST(ProcessLauncher, ProgramGetsStandardDescriptorsOnly) {
    testsupport::ScratchDir scratch;
    // Several at once, so that one launch's pipe would show in another's program were it
    // inherited.
    std::vector<testsupport::ProcessResult> results(6);
    std::vector<std::thread> threads;
    for (testsupport::ProcessResult& result : results)
        threads.emplace_back(
            [&] { result = testsupport::run_process({"sh", "-c", "exec ls /proc/self/fd >&2"}, scratch.path()); });
    for (std::thread& thread : threads) thread.join();
    for (const testsupport::ProcessResult& result : results) {
        EXPECT_EQ(result.exit_status, 0);
        // ls opens one descriptor of its own for the listing.
        EXPECT_EQ(result.standard_error, "0\n1\n2\n3\n");
    }
}

}  // namespace
