// Memory running out at each allocation in turn of a run with workers: the run ends, with the
// out-of-memory message or, when the failure fell on a worker's buffer, as that entry's
// failure; it never hangs and leaves no descriptor open. The hook replaces operator new for
// this program alone.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "allocation_hook.h"
#include "data.h"
#include "driver.h"
#include "pak_writer.h"
#include "scratch.h"

namespace {

using testsupport::compressed_entry;
using testsupport::stored_entry;

// Enough entries for the queues to grow past their first blocks, with one skipped early on.
std::string archive() {
    std::vector<testsupport::PakEntry> entries{stored_entry("../outside", "x")};
    for (int i = 0; i < 150; ++i) {
        const std::string name = "d" + std::to_string(i % 5) + "/f" + std::to_string(i);
        entries.push_back(i % 3 ? stored_entry(name, testsupport::text(3000, name))
                                : compressed_entry(name, testsupport::text(20000, name)));
    }
    return testsupport::build_pak(entries);
}

int open_descriptors() {
    int count = 0;
    for (int fd = 0; fd < 1024; ++fd) count += ::fcntl(fd, F_GETFD) != -1;
    return count;
}

TEST(OutOfMemory, EachFailedAllocationEndsTheRun) {
    testsupport::ScratchDir scratch;
    const std::string archive_path = scratch / "in.pak";
    testsupport::write_file(archive_path, archive());
    const std::string silenced = scratch / "stderr";
    const int saved = ::dup(2);
    const int descriptors = open_descriptors();

    auto run = [&](int nth) {
        testsupport::ScratchDir work;
        testsupport::WorkingDirectory in(work.path());
        const int file = ::open(silenced.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(file, 2);
        ::close(file);
        ExtractOptions options;
        options.jobs = 8;
        allocation_hook::fail_allocation(nth);
        const int status = extract_archive(archive_path, options).status;
        const int made = allocation_hook::allocations_made();
        allocation_hook::fail_allocation(0);
        ::dup2(saved, 2);
        EXPECT_TRUE(status == 0 || status == -1) << "allocation " << nth << ": status " << status;
        EXPECT_EQ(open_descriptors(), descriptors) << "allocation " << nth;
        return made;
    };
    const int allocations = run(0);
    ASSERT_GT(allocations, 100);
    for (int nth = 1; nth <= allocations && !HasFailure(); ++nth) run(nth);
    ::close(saved);
}

}  // namespace
