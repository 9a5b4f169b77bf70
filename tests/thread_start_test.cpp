// Threads that cannot be started, at each start in turn (that one alone, or it and every later
// one): the walk, the compressor and the comparisons go on with the threads they have, down to
// the calling thread alone, and give exactly what they give with one thread.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "create.h"
#include "data.h"
#include "entry.h"
#include "in_process.h"
#include "pak_writer.h"
#include "programs.h"
#include "scratch.h"
#include "thread_hook.h"
#include "update.h"

namespace {

using testsupport::compressed_entry;
using testsupport::stored_entry;
using testsupport::text;

// Each failing position in turn from `first` on, after one run without failures has counted
// the starts.
template <typename Run>
void at_every_start(Run run, int first = 1) {
    thread_hook::fail_thread_start(0);
    run(0, false);
    const int starts = thread_hook::thread_starts_made();
    ASSERT_GT(starts, 1);
    // The large entry's helpers start only with processors to spare.
    if (starts < first) GTEST_SKIP() << "no thread started past the walk's";
    for (bool and_later : {false, true}) {
        for (int nth = first; nth <= starts; ++nth) {
            thread_hook::fail_thread_start(nth, and_later);
            run(nth, and_later);
            thread_hook::fail_thread_start(0);
        }
    }
}

// Eight workers, with the thread starts from `first` on failing in turn, give what one gives.
void extracts_as_one_at_a_time(const std::string& archive, int first = 1) {
    thread_hook::fail_thread_start(0);
    const testsupport::RunOutcome one = in_process::extract(archive, 1);
    at_every_start(
        [&](int nth, bool and_later) {
            const testsupport::RunOutcome eight = in_process::extract(archive, 8);
            const std::string label = "start " + std::to_string(nth) + (and_later ? " and later" : "");
            EXPECT_EQ(eight.exit_status, one.exit_status) << label;
            EXPECT_EQ(eight.standard_error, one.standard_error) << label;
            EXPECT_TRUE(eight.work == one.work) << label;
        },
        first);
}

TEST(ThreadStarts, TheWalkGivesTheOneAtATimeResult) {
    std::vector<testsupport::PakEntry> entries{stored_entry("../outside", "x")};
    for (int i = 0; i < 60; ++i) {
        const std::string name = "d" + std::to_string(i % 4) + "/f" + std::to_string(i);
        entries.push_back(i % 2 ? compressed_entry(name, text(40000 + 500 * i, name)) : stored_entry(name, text(3000, name)));
    }
    extracts_as_one_at_a_time(testsupport::build_pak(entries));
}

// Small entries, then one large enough to be inflated with the help of the places the idle
// workers leave.
std::string archive_with_a_large_entry() {
    std::vector<testsupport::PakEntry> entries;
    for (int i = 0; i < 6; ++i) entries.push_back(compressed_entry("f" + std::to_string(i), text(20000, "f")));
    entries.push_back(compressed_entry("large", testsupport::log_lines(28 << 20, 1), 6));
    EXPECT_GE(entries.back().payload.size(), std::size_t{EntryWriter::parallel_threshold});
    return testsupport::build_pak(entries);
}

// The large entry's helpers are tasks of the workers' pool, on threads it starts as they are
// needed: each start, a worker's or a helper's, fails in turn.
TEST(ThreadStarts, ALargeEntryGivesTheOneAtATimeResult) {
    extracts_as_one_at_a_time(archive_with_a_large_entry());
}

// The workers and the large entry's helpers share the workers' threads: no more are started.
TEST(ThreadStarts, ALargeEntryStartsNoMoreThreadsThanTheWorkers) {
    const std::string archive = archive_with_a_large_entry();
    for (unsigned jobs : {4u, 8u}) {
        thread_hook::fail_thread_start(0);
        EXPECT_EQ(in_process::extract(archive, jobs).exit_status, 0) << jobs;
        EXPECT_LE(thread_hook::thread_starts_made(), static_cast<int>(jobs)) << jobs;
    }
}

TEST(ThreadStarts, CreateAndUpdateGiveTheArchiveOfOneThread) {
    testsupport::ScratchDir scratch;
    testsupport::Tree tree;
    for (int i = 0; i < 40; ++i) tree["f" + std::to_string(i)] = text(5000 + 3000 * i, "f" + std::to_string(i));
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
    thread_hook::fail_thread_start(0);
    ASSERT_EQ(create("one.pak", 1).status, CreateStatus::ok);
    const std::string created = testsupport::read_file(scratch / "one.pak");
    // An update that compares every entry and replaces some.
    testsupport::write_file(scratch / "old.pak", created);
    for (int i = 0; i < 40; i += 3) testsupport::write_file(scratch / ("src/f" + std::to_string(i)), "edited");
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
    for (int i = 0; i < 40; i += 3) testsupport::write_file(scratch / ("src/f" + std::to_string(i)), tree["f" + std::to_string(i)]);

    at_every_start([&](int nth, bool and_later) {
        const std::string label = "start " + std::to_string(nth) + (and_later ? " and later" : "");
        const CreateResult r = create("eight.pak", 8);
        EXPECT_EQ(r.status, CreateStatus::ok) << label;
        EXPECT_TRUE(testsupport::read_file(scratch / "eight.pak") == created) << label;
    });
    for (int i = 0; i < 40; i += 3) testsupport::write_file(scratch / ("src/f" + std::to_string(i)), "edited");
    at_every_start([&](int nth, bool and_later) {
        const std::string label = "start " + std::to_string(nth) + (and_later ? " and later" : "");
        EXPECT_TRUE(update("eight-updated.pak", 8).ok()) << label;
        EXPECT_TRUE(testsupport::read_file(scratch / "eight-updated.pak") == updated) << label;
    });
}

// The comparisons run while replaced and added files are compressed: together they start no
// more threads than the update was given.
TEST(ThreadStarts, UpdateStartsNoMoreThreadsThanAsked) {
    testsupport::ScratchDir scratch;
    testsupport::Tree tree;
    for (int i = 0; i < 60; ++i) tree["f" + std::to_string(i)] = text(20000 + 1000 * i, "f" + std::to_string(i));
    testsupport::make_tree(scratch / "src", tree);
    CreateOptions create;
    create.output = scratch / "a.pak";
    create.directory = scratch / "src";
    ASSERT_EQ(create_archive(create).status, CreateStatus::ok);
    for (int i = 0; i < 60; i += 4) testsupport::write_file(scratch / ("src/f" + std::to_string(i)), text(30000, "edit"));
    testsupport::write_file(scratch / "src/new", text(50000, "new"));
    for (unsigned threads : {1u, 2u, 3u}) {
        testsupport::write_file(scratch / "b.pak", testsupport::read_file(scratch / "a.pak"));
        UpdateOptions options;
        options.archive = scratch / "b.pak";
        options.directory = scratch / "src";
        options.threads = threads;
        options.older = true;
        thread_hook::fail_thread_start(0);
        ASSERT_TRUE(update_archive(options).ok()) << threads;
        EXPECT_LE(thread_hook::thread_starts_made(), static_cast<int>(threads)) << threads;
    }
}

}  // namespace
