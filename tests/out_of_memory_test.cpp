// Memory running out at each allocation in turn of a run with workers, zlib's own included.
// Where an entry could not be had with others in flight, the run goes on with fewer workers
// and ends exactly as it ends with enough memory; only a failure before the walk ends it for
// want of memory. No failure is ever taken for a stream that does not inflate. It never hangs and leaves no descriptor
// open. The hook replaces operator new for this program alone.
#include <gtest/gtest.h>

#include <fcntl.h>

#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <utility>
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

TEST(OutOfMemory, EachFailedAllocationEndsTheRunOrGoesOnWithFewerWorkers) {
    testsupport::ScratchDir scratch;
    const std::string archive_path = scratch / "in.pak";
    testsupport::write_file(archive_path, archive());
    const int descriptors = open_descriptors();

    using Told = std::vector<std::pair<std::uint32_t, EntryVerdict>>;
    struct Run {
        ExtractResult result;
        Told told;  // each outcome, held without allocating while the hook is armed
        std::map<std::string, std::string> tree;
        int allocations;
    };
    auto run = [&](int nth, const std::map<std::string, std::string>& before = {}) {
        testsupport::ScratchDir work;
        for (const auto& [path, contents] : before) {
            if (contents == "<dir>") {
                testsupport::make_dirs(work / path);
            } else {
                testsupport::write_file(work / path, "old " + contents.substr(0, 10));
            }
        }
        Run r;
        r.told.reserve(1000);
        {
            testsupport::WorkingDirectory in(work.path());
            ExtractOptions options;
            options.jobs = 8;
            Told* told = &r.told;
            options.told = [told](const EntryOutcome& outcome) { told->emplace_back(outcome.index, outcome.verdict); };
            allocation_hook::fail_allocation(nth);
            r.result = extract_archive(archive_path, options);
            r.allocations = allocation_hook::allocations_made();
            allocation_hook::fail_allocation(0);
        }
        EXPECT_EQ(open_descriptors(), descriptors) << "allocation " << nth;
        r.tree = testsupport::snapshot(work.path());
        return r;
    };
    const Run whole = run(0);
    ASSERT_EQ(whole.result.status, 0);
    ASSERT_EQ(whole.told.size(), 151u);
    ASSERT_EQ(whole.told[0], std::make_pair(0u, EntryVerdict::outside_directory));
    ASSERT_GT(whole.allocations, 100);
    // Over the tree a run wrote, with other bytes in its files: entries wait for their turn,
    // their bytes made ahead.
    std::map<std::string, std::string> old_tree;
    for (const auto& [path, contents] : whole.tree) old_tree[path] = contents == "<dir>" ? contents : "old " + contents.substr(0, 10);
    const Run over = run(0, whole.tree);
    ASSERT_EQ(over.result.status, 0);
    ASSERT_TRUE(over.told == whole.told && over.tree == whole.tree);
    int ended = 0;
    for (int nth = 1; nth <= whole.allocations + over.allocations && !HasFailure(); ++nth) {
        const bool over_tree = nth > whole.allocations;
        const Run r = over_tree ? run(nth - whole.allocations, whole.tree) : run(nth);
        if (r.result.status == 0) {
            EXPECT_EQ(r.result.failure, RunFailure::none) << "allocation " << nth;
            EXPECT_TRUE(r.told == whole.told) << "allocation " << nth << ": the outcomes differ";
            EXPECT_TRUE(r.tree == whole.tree) << "allocation " << nth << ": the tree differs";
            continue;
        }
        ++ended;
        EXPECT_EQ(r.result.status, -1) << "allocation " << nth;
        EXPECT_EQ(r.result.failure, RunFailure::out_of_memory) << "allocation " << nth;
        // With eight workers the walk never has to write an entry alone, so the run may end
        // only before it began.
        EXPECT_TRUE(over_tree ? r.tree == old_tree : r.tree.empty())
            << "allocation " << nth << ": the run ended with " << r.tree.size() << " paths written";
    }
    std::printf("%d of %d failed allocations ended the run before it began\n", ended,
                whole.allocations + over.allocations);
}

}  // namespace
