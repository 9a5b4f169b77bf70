// Memory running out on a worker thread, at each of the workers' allocations in turn: the
// walk, the compressor and the comparisons do that work again on the calling thread, with
// the other threads stopped, and give exactly what one thread gives.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "create.h"
#include "data.h"
#include "in_process.h"
#include "pak_writer.h"
#include "programs.h"
#include "scratch.h"
#include "update.h"
#include "allocation_hook.h"

namespace {

using testsupport::compressed_entry;
using testsupport::stored_entry;
using testsupport::text;

// Each failing worker allocation in turn, after one run without failures has counted them.
template <typename Run>
void at_every_worker_allocation(Run run) {
    allocation_hook::fail_worker_allocation(0);
    run(0);
    const int allocations = allocation_hook::allocations_made();
    ASSERT_GT(allocations, 1);
    for (int nth = 1; nth <= allocations && !::testing::Test::HasFailure(); ++nth) {
        allocation_hook::fail_worker_allocation(nth);
        run(nth);
        allocation_hook::fail_worker_allocation(0);
    }
}

TEST(WorkerMemory, TheWalkGivesTheOneAtATimeResult) {
    std::vector<testsupport::PakEntry> entries{stored_entry("../outside", "x")};
    for (int i = 0; i < 40; ++i) {
        const std::string name = "d" + std::to_string(i % 4) + "/f" + std::to_string(i);
        entries.push_back(i % 2 ? compressed_entry(name, text(40000 + 500 * i, name)) : stored_entry(name, text(3000, name)));
    }
    const std::string archive = testsupport::build_pak(entries);
    // Into an empty folder, and over files that are there (their bytes made ahead on the workers).
    const std::function<void(const std::string&)> prepares[] = {{}, [](const std::string& work) {
        for (int i = 0; i < 40; ++i) {
            testsupport::make_dirs(work + "/d" + std::to_string(i % 4));
            testsupport::write_file(work + "/d" + std::to_string(i % 4) + "/f" + std::to_string(i), "old");
        }
    }};
    for (const auto& prepare : prepares) {
        allocation_hook::fail_worker_allocation(0);
        const testsupport::RunOutcome one = in_process::extract(archive, 1, prepare);
        at_every_worker_allocation([&](int nth) {
            const testsupport::RunOutcome eight = in_process::extract(archive, 8, prepare);
            EXPECT_EQ(eight.exit_status, one.exit_status) << "allocation " << nth;
            EXPECT_EQ(eight.standard_error, one.standard_error) << "allocation " << nth;
            EXPECT_TRUE(eight.work == one.work) << "allocation " << nth << ": the trees differ";
        });
    }
}

TEST(WorkerMemory, CreateAndUpdateGiveTheArchiveOfOneThread) {
    testsupport::ScratchDir scratch;
    testsupport::Tree tree;
    for (int i = 0; i < 24; ++i) tree["f" + std::to_string(i)] = text(5000 + 3000 * i, "f" + std::to_string(i));
    tree["large"] = text(9 << 20, "large");  // cut into pieces
    testsupport::make_tree(scratch / "src", tree);
    auto create = [&](const std::string& output, unsigned threads) {
        CreateOptions options;
        options.output = scratch / output;
        options.directory = scratch / "src";
        options.threads = threads;
        options.replace = true;  // each run writes over the last
        return create_archive(options);
    };
    allocation_hook::fail_worker_allocation(0);
    ASSERT_EQ(create("one.pak", 1).status, CreateStatus::ok);
    const std::string created = testsupport::read_file(scratch / "one.pak");
    at_every_worker_allocation([&](int nth) {
        EXPECT_EQ(create("eight.pak", 8).status, CreateStatus::ok) << "allocation " << nth;
        EXPECT_TRUE(testsupport::read_file(scratch / "eight.pak") == created) << "allocation " << nth;
    });

    for (int i = 0; i < 24; i += 3) testsupport::write_file(scratch / ("src/f" + std::to_string(i)), "edited");
    auto update = [&](const std::string& archive, unsigned threads) {
        testsupport::write_file(scratch / archive, created);
        UpdateOptions options;
        options.archive = scratch / archive;
        options.directory = scratch / "src";
        options.threads = threads;
        // The archive is written again for each run, after the edits: newer than them.
        options.older = true;
        return update_archive(options);
    };
    ASSERT_TRUE(update("one-updated.pak", 1).ok());
    const std::string updated = testsupport::read_file(scratch / "one-updated.pak");
    at_every_worker_allocation([&](int nth) {
        EXPECT_TRUE(update("eight-updated.pak", 8).ok()) << "allocation " << nth;
        EXPECT_TRUE(testsupport::read_file(scratch / "eight-updated.pak") == updated) << "allocation " << nth;
    });
}

}  // namespace
