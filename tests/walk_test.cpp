// The walk under load: archives of a few thousand entries of random sizes and kinds, over a
// starting tree with some of their paths already there, extracted one entry at a time and by
// eight workers in the same process (where ThreadSanitizer watches the workers).
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <new>
#include <random>
#include <sys/types.h>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "data.h"
#include "in_process.h"
#include "pak_writer.h"
#include "pool.h"
#include "programs.h"
#include "scratch.h"

namespace {

using testsupport::PakEntry;

struct RandomArchive {
    std::string archive;
    std::vector<std::string> existing;  // paths to create before the run
};

RandomArchive random_archive(unsigned seed, std::size_t entry_count) {
    std::mt19937 random(seed);
    auto below = [&](unsigned n) { return static_cast<unsigned>(random() % n); };
    auto name = [&] {
        std::string path;
        for (unsigned depth = below(4); depth > 0; --depth) path += "d" + std::to_string(below(6)) + (below(2) ? "/" : "\\");
        return path + "f" + std::to_string(below(400));
    };
    auto contents = [&] {
        const unsigned size = below(8) == 0 ? below(300000) : below(3000);
        std::string s;
        while (s.size() < size) s += "word" + std::to_string(below(50)) + " ";
        s.resize(size);
        return s;
    };
    RandomArchive result;
    std::vector<PakEntry> entries;
    for (std::size_t i = 0; i < entry_count; ++i) {
        PakEntry entry;
        switch (below(20)) {
            case 0:  // both sizes 0, anywhere
                entry = testsupport::stored_entry(name(), "");
                entry.data_offset = random();
                break;
            case 1:  // a payload beyond the end of the archive
                entry = testsupport::stored_entry(name(), contents());
                entry.data_offset = 0x7FFFFFF0u;
                break;
            case 2:  // claims one byte too few, so it is written as stored
                entry = testsupport::compressed_entry(name(), contents() + "x", 1);
                entry.unpacked_size -= 1;
                break;
            case 3:  // outside the working directory
                entry = testsupport::stored_entry("../" + name(), "up");
                break;
            default:
                entry = below(2) ? testsupport::compressed_entry(name(), contents(), 1)
                                 : testsupport::stored_entry(name(), contents());
                break;
        }
        entries.push_back(entry);
        if (below(10) == 0) result.existing.push_back("f" + std::to_string(8 + below(392)));
    }
    // Now and then a file where a later entry needs a directory: the run ends there.
    if (below(3) == 0) entries[below(static_cast<unsigned>(entry_count))] = testsupport::stored_entry("f1/x/under", "x");
    result.archive = testsupport::build_pak(entries);
    return result;
}

TEST(WalkStress, ManyRandomArchivesGiveTheOneAtATimeResult) {
    for (unsigned seed = 1; seed <= 8; ++seed) {
        const RandomArchive r = random_archive(seed, 3000);
        const auto prepare = [&](const std::string& work) {
            for (const std::string& path : r.existing) testsupport::write_file(work + "/" + path, "old " + path);
            // Every other run, a write fails while later entries are in flight.
            if (seed % 2 == 0) {
                ASSERT_EQ(symlink("/dev/full", (work + "/f7").c_str()), 0);
            }
        };
        const testsupport::RunOutcome one = in_process::extract(r.archive, 1, prepare);
        const testsupport::RunOutcome eight = in_process::extract(r.archive, 8, prepare);
        EXPECT_EQ(eight.exit_status, one.exit_status) << "seed " << seed;
        EXPECT_EQ(eight.standard_error, one.standard_error) << "seed " << seed;
        EXPECT_TRUE(eight.work == one.work) << "seed " << seed << ": the trees differ";
        EXPECT_TRUE(eight.outside.empty() && one.outside.empty()) << "seed " << seed;
    }
}

// Large compressed entries, first or last in the table, on the idle workers lent to them
// part-way, sound and damaged (written as stored), give what one entry at a time gives.
TEST(Walk, LargeEntriesOnLentWorkersGiveTheOneAtATimeResult) {
    PakEntry sound = testsupport::compressed_entry("big/sound.log", testsupport::log_lines(28 << 20, 1), 6);
    ASSERT_GE(sound.payload.size(), std::size_t{EntryWriter::parallel_threshold});
    PakEntry flipped = sound;
    flipped.name = testsupport::utf16("big/flipped.log");
    flipped.payload[flipped.payload.size() * 2 / 3] ^= 0x10;
    PakEntry short_size = sound;
    short_size.name = testsupport::utf16("big/short.log");
    short_size.unpacked_size -= 1;
    // First, a large entry is begun while the small ones are still to be handed over, and the
    // workers come free for it part-way; a small entry after the large ones is queued while
    // the workers may be lent.
    struct Row {
        const char* name;
        std::vector<PakEntry> large;
        bool small_after;
        bool large_first;
    };
    const std::vector<Row> rows = {{"sound", {sound}, false, false},
                                   {"flipped", {flipped}, false, false},
                                   {"short", {short_size}, false, false},
                                   {"sound then a small one", {sound}, true, false},
                                   {"all three", {flipped, short_size, sound}, true, false},
                                   {"sound first", {sound}, false, true},
                                   {"all three first", {sound, flipped, short_size}, true, true}};
    for (const Row& row : rows) {
        std::vector<PakEntry> entries;
        for (int i = 0; i < 12; ++i)
            entries.push_back(testsupport::compressed_entry("small/f" + std::to_string(i), testsupport::text(40000, "s")));
        entries.insert(row.large_first ? entries.begin() : entries.end(), row.large.begin(), row.large.end());
        if (row.small_after) entries.push_back(testsupport::stored_entry("small/last", "last"));
        const std::string archive = testsupport::build_pak(entries);
        const testsupport::RunOutcome one = in_process::extract(archive, 1);
        const testsupport::RunOutcome eight = in_process::extract(archive, 8);
        EXPECT_EQ(eight.exit_status, one.exit_status) << row.name;
        EXPECT_EQ(eight.standard_error, one.standard_error) << row.name;
        EXPECT_TRUE(eight.work == one.work) << row.name << ": the trees differ";
    }
}

// Sixty entries for extracting over an existing tree: small ones (made ahead in memory), a few
// that inflate to more than a spill holds in memory (made ahead in a temporary file) and stored
// ones (copied at their turn).
std::vector<PakEntry> over_tree_entries() {
    std::vector<PakEntry> entries;
    for (int i = 0; i < 60; ++i) {
        const std::string name = (i % 3 ? "d" + std::to_string(i % 4) + "/" : std::string()) + "f" + std::to_string(i);
        const std::string contents = testsupport::text(i % 12 == 5 ? (3 << 20) + i : 100 + (i * 7919) % 200000, name);
        entries.push_back(i % 4 == 2 ? testsupport::stored_entry(name, contents)
                                     : testsupport::compressed_entry(name, contents, 1));
    }
    return entries;
}

// What the archive in a confined run's working directory extracts to, one entry at a time.
void extract_before(const std::string& work) {
    ExtractOptions options;
    options.output_directory = work;
    options.jobs = 1;
    extract_archive(work + "/" + testsupport::ConfinedRun::archive_argument, options);
}

void old_contents(const std::string& work, const std::vector<PakEntry>& entries) {
    for (std::size_t i = 0; i < entries.size(); ++i) {
        std::string name(entries[i].name.begin(), entries[i].name.end());
        if (name.find('/') != std::string::npos) testsupport::make_dirs(work + "/" + name.substr(0, name.rfind('/')));
        // Longer and shorter than what comes.
        testsupport::write_file(work + "/" + name, std::string(i % 2 ? 300 : 400000, 'o'));
    }
}

// Over a tree where the outputs exist, the entries wait for their turn while workers make
// their bytes ahead: the tree, the messages and the status are those of one entry at a time.
TEST(Walk, OverAnExistingTreeGivesTheOneAtATimeResult) {
    struct Row {
        const char* name;
        std::vector<PakEntry> entries;
        std::function<void(const std::string&)> prepare;
        rlim_t file_size_limit = RLIM_INFINITY;
    };
    const std::vector<PakEntry> plain = over_tree_entries();
    std::vector<PakEntry> duplicated = plain;
    for (int i : {20, 33, 47, 59})
        duplicated[i] = testsupport::compressed_entry(i % 2 ? "d1/f1" : "f0", testsupport::text(5000 * i, "dup"), 1);
    std::vector<PakEntry> damaged = plain;
    for (std::size_t i = 1; i < damaged.size(); i += 4) damaged[i].payload[damaged[i].payload.size() / 2] ^= 0x10;
    for (std::size_t i = 3; i < damaged.size(); i += 8) damaged[i].unpacked_size -= 1;
    std::vector<PakEntry> fatal_later = plain;
    fatal_later[50] = testsupport::stored_entry("f0/under", "x");  // f0 is a file
    const std::vector<Row> rows = {
        {"its own tree", plain, extract_before},
        {"older files, longer and shorter", plain, [&](const std::string& work) { old_contents(work, plain); }},
        {"a hard link between two outputs, a read-only file",
         plain,
         [](const std::string& work) {
             extract_before(work);
             ASSERT_EQ(::unlink((work + "/d1/f1").c_str()), 0);
             ASSERT_EQ(::link((work + "/f3").c_str(), (work + "/d1/f1").c_str()), 0);
             ASSERT_EQ(::chmod((work + "/d1/f5").c_str(), 0444), 0);
         }},
        {"duplicate names", duplicated, extract_before},
        {"damaged entries over their files", damaged, [&](const std::string& work) { old_contents(work, plain); }},
        {"a fatal error after entries were made ahead", fatal_later,
         [&](const std::string& work) { old_contents(work, plain); }},
        // A temporary file is never made through a link, even one that stays inside.
        {"directories reached through links",
         plain,
         [](const std::string& work) {
             extract_before(work);
             for (const char* d : {"d1", "d2"}) {
                 ASSERT_EQ(::rename((work + "/" + d).c_str(), (work + "/real-" + d).c_str()), 0);
                 ASSERT_EQ(::symlink((std::string("real-") + d).c_str(), (work + "/" + d).c_str()), 0);
             }
         }},
        // As a disk that fills up: the spills of the larger entries cannot be written either.
        {"the file size limit", plain, [&](const std::string& work) { old_contents(work, plain); }, 1 << 20},
    };
    ::signal(SIGXFSZ, SIG_IGN);
    struct rlimit unlimited;
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &unlimited), 0);
    for (const Row& row : rows) {
        const std::string archive = testsupport::build_pak(row.entries);
        const auto prepare = [&](const std::string& work) {
            row.prepare(work);
            struct rlimit limited = unlimited;
            limited.rlim_cur = std::min(row.file_size_limit, unlimited.rlim_max);
            ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limited), 0);
        };
        const testsupport::RunOutcome one = in_process::extract(archive, 1, prepare);
        ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &unlimited), 0);
        for (int round = 0; round < 2; ++round) {
            const testsupport::RunOutcome eight = in_process::extract(archive, 8, prepare);
            ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &unlimited), 0);
            EXPECT_EQ(eight.exit_status, one.exit_status) << row.name;
            EXPECT_EQ(eight.standard_error, one.standard_error) << row.name;
            EXPECT_TRUE(eight.work == one.work) << row.name << ": the trees differ";
            EXPECT_TRUE(eight.outside.empty()) << row.name;
        }
    }
}

// A file that was there is written over from its start and cut where the new bytes end: a
// write that fails partway leaves what was written and nothing of the old bytes, as emptying it
// first would, with one worker or eight, made ahead or not.
TEST(Walk, AWriteThatFailsOverALongerFileLeavesOnlyWhatWasWritten) {
    const std::string contents = testsupport::text(3 << 20, "new");
    for (const bool compressed : {true, false}) {
        const std::string archive = testsupport::build_pak(
            {testsupport::stored_entry("first", "1"),
             compressed ? testsupport::compressed_entry("f", contents, 1) : testsupport::stored_entry("f", contents)});
        ::signal(SIGXFSZ, SIG_IGN);
        struct rlimit unlimited;
        ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &unlimited), 0);
        for (unsigned jobs : {1u, 8u}) {
            const testsupport::RunOutcome r = in_process::extract(archive, jobs, [&](const std::string& work) {
                testsupport::write_file(work + "/first", "old");
                testsupport::write_file(work + "/f", std::string(2 << 20, 'o'));
                struct rlimit limited = unlimited;
                limited.rlim_cur = 1 << 20;
                ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limited), 0);
            });
            ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &unlimited), 0);
            EXPECT_EQ(r.exit_status, -1) << jobs;
            EXPECT_EQ(r.standard_error, "Could not write f (File too large)\n") << jobs;
            EXPECT_TRUE(r.work.at("f") == contents.substr(0, 1 << 20)) << jobs << " jobs, compressed " << compressed;
            EXPECT_EQ(r.work.at("first"), "1");
        }
    }
}

// The walk as it first decides entry `index`, with `jobs` workers, in `work`; `told` holds the
// entries told so far.
struct Deciding {
    const std::string& work;
    std::size_t index;
    unsigned jobs;
    const std::vector<bool>& told;
};

// A case of a rule of walk.h: with eight workers it gives the one-at-a-time result, and, where
// nothing fails, decides each entry once, only while the rule holds.
struct RuleCase {
    const char* name;
    std::vector<PakEntry> entries;
    std::function<void(const std::string& work)> prepare;
    ExtractOptions options;  // what the walk is asked for, besides the selection and the outcomes
    // What another process does as the walk decides an entry.
    std::function<void(const Deciding& now)> meanwhile;
    // What the one-at-a-time run must give, so that the case is the case it says.
    std::function<void(const testsupport::RunOutcome& one)> one_at_a_time;
    bool decided_once = true;
    int rounds = 3;
};

// A large entry, a unit of its own, still being written while the walk decides the next few:
// none of them retires before it.
PakEntry holding_the_front() {
    return testsupport::compressed_entry("front", testsupport::log_lines(12 << 20, 3), 6);
}

// Waits for a worker to create `path`, as the walk waits in its selection. The entries after
// the front cannot retire meanwhile: retiring is the walk's own work.
void wait_for_file(const std::string& path) {
    struct stat st;
    for (int tries = 0; tries < 10000 && ::stat(path.c_str(), &st) != 0; ++tries)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_TRUE(::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) << "no file " << path;
}

RuleCase rule_case(const char* name, std::vector<PakEntry> entries,
                   std::function<void(const std::string& work)> prepare = {}) {
    RuleCase c;
    c.name = name;
    c.entries = std::move(entries);
    c.prepare = std::move(prepare);
    return c;
}

std::vector<PakEntry> small_entries(const std::string& prefix, int count) {
    std::vector<PakEntry> entries;
    for (int i = 0; i < count; ++i)
        entries.push_back(testsupport::stored_entry(prefix + std::to_string(i), prefix + std::to_string(i)));
    return entries;
}

// The first `earlier` cannot be read (another process cuts the archive as it is decided), so the
// file it created is removed; the second, `waiting`, waits for its turn, its bytes slow to make;
// `later`, decided after `between` while it waits, may then create the file afresh: the
// waiting one still opens what one entry at a time would have it open.
RuleCase removed_before_a_waiting_turn(const char* name, const std::string& earlier, const std::string& waiting,
                                       const std::vector<PakEntry>& between, const std::string& later,
                                       const std::function<void(const std::string&)>& prepare) {
    std::vector<PakEntry> entries = {testsupport::compressed_entry(earlier, testsupport::text(300000, "first"), 1),
                                     testsupport::compressed_entry(earlier, waiting, 6)};
    entries.insert(entries.end(), between.begin(), between.end());
    entries.push_back(testsupport::compressed_entry(later, testsupport::text(1000, "last"), 1));
    entries.push_back(testsupport::stored_entry("tail", testsupport::text(100000, "tail")));
    // The first reads its payload from the tail's, the last in the archive, which the cut takes away.
    std::uint32_t tail = 0;
    for (std::size_t i = 0; i + 1 < entries.size(); ++i) tail += static_cast<std::uint32_t>(entries[i].payload.size());
    entries[0].data_offset = tail;
    RuleCase c = rule_case(name, entries, prepare);
    c.meanwhile = [tail](const Deciding& now) {
        if (now.index == 0) {
            EXPECT_EQ(::truncate((now.work + "/" + testsupport::ConfinedRun::archive_argument).c_str(), tail), 0);
        }
    };
    c.one_at_a_time = [earlier](const testsupport::RunOutcome& one) {
        EXPECT_EQ(one.work.at(earlier), testsupport::text(1000, "last"));
    };
    c.decided_once = false;
    c.rounds = 6;
    return c;
}

std::vector<RuleCase> rule_cases() {
    std::vector<RuleCase> cases;
    {
        // Rules 3 and 5: "d/x" is decided while "d" waits in a batch not yet handed over, so
        // its directory is made before the worker comes to create the file "d", which fails.
        std::vector<PakEntry> entries = small_entries("a/f", 4);
        entries.push_back(testsupport::compressed_entry("d", testsupport::text(3000, "d")));
        entries.push_back(testsupport::stored_entry("d/x", "x"));
        for (const PakEntry& entry : small_entries("g", 6)) entries.push_back(entry);
        RuleCase c = rule_case("a file, then a directory of the same name", entries);
        c.one_at_a_time = [](const testsupport::RunOutcome& one) {
            EXPECT_EQ(one.exit_status, -1);
            EXPECT_EQ(one.standard_error, "Could not open d/x (Not a directory)\n");
        };
        c.decided_once = false;
        cases.push_back(c);
    }
    {
        // Rule 3: the second "x" finds nothing at its path, but the first, in flight, claims it.
        RuleCase c = rule_case("a file removed while its entry waits; a later entry of its name still wins",
                               {testsupport::compressed_entry("x", testsupport::text(5000, "first")),
                                testsupport::compressed_entry("x", testsupport::text(7000, "second")),
                                testsupport::stored_entry("y", "y")},
                               [](const std::string& work) { testsupport::write_file(work + "/x", "there before"); });
        c.meanwhile = [](const Deciding& now) {
            if (now.index == 1) {
                EXPECT_EQ(::unlink((now.work + "/x").c_str()), 0);
            }
        };
        c.one_at_a_time = [](const testsupport::RunOutcome& one) {
            EXPECT_EQ(one.work.at("x"), testsupport::text(7000, "second"));
        };
        cases.push_back(c);
    }
    std::vector<PakEntry> duplicated = over_tree_entries();
    for (int i : {20, 33, 47, 59})
        duplicated[i] = testsupport::compressed_entry(i % 2 ? "d1/f1" : "f0", testsupport::text(5000 * i, "dup"), 1);
    // Rule 3: what the walk can see, it waits for.
    cases.push_back(rule_case("duplicate names into an empty folder", duplicated));
    cases.push_back(rule_case("duplicate names over their own tree", duplicated, extract_before));
    cases.push_back(removed_before_a_waiting_turn("a file removed before a waiting entry's turn", "x",
                                                  testsupport::text(24 << 20, "second"), small_entries("g", 8), "x",
                                                  {}));
    // Rule 5: a removal since a waiting entry was decided undoes the later ones first. The
    // second entry is large, a unit of its own; with four units queued for each of the eight
    // workers, the walk waits for the first to retire as it queues the last skipped one, while
    // the second still makes its bytes.
    RuleCase through_a_link = removed_before_a_waiting_turn(
        "a file removed before a waiting entry's turn, then named through a link", "real/x",
        testsupport::log_lines(12 << 20, 2), small_entries("../up", 4 * 8 - 2), "d/x", [](const std::string& work) {
            testsupport::make_dirs(work + "/real");
            ASSERT_EQ(::symlink("real", (work + "/d").c_str()), 0);
        });
    const auto cut = through_a_link.meanwhile;
    const std::size_t later = through_a_link.entries.size() - 2;
    through_a_link.meanwhile = [cut, later](const Deciding& now) {
        cut(now);
        if (now.index == later && now.jobs > 1) {
            EXPECT_TRUE(now.told[0] && !now.told[1]) << "the first entry has not retired, or the second has";
        }
    };
    cases.push_back(through_a_link);
    {
        // Rule 4: the second "k" finds the first one's file as it is decided; whether this run
        // wrote it is known once the first has retired.
        RuleCase c = rule_case("keep_existing and a file this run wrote",
                               {holding_the_front(), testsupport::stored_entry("k", "first"),
                                testsupport::stored_entry("q/y", "y"), testsupport::stored_entry("k", "second")});
        c.options.keep_existing = true;
        c.meanwhile = [](const Deciding& now) {
            if (now.index == 3 && now.jobs > 1) wait_for_file(now.work + "/k");
        };
        c.one_at_a_time = [](const testsupport::RunOutcome& one) { EXPECT_EQ(one.work.at("k"), "second"); };
        cases.push_back(c);
    }
    {
        // Rule 2: "d/x" is decided while the file "d", which cannot be read, is still there, so
        // its directory cannot be made; by its turn the file is gone, and it is asked for again.
        std::vector<PakEntry> entries = {holding_the_front(),
                                         testsupport::compressed_entry("d", testsupport::text(3000, "d")),
                                         testsupport::stored_entry("q/y", "y"), testsupport::stored_entry("d/x", "x"),
                                         testsupport::stored_entry("tail", testsupport::text(100000, "tail"))};
        const std::uint32_t tail =
            static_cast<std::uint32_t>(entries[0].payload.size() + entries[1].payload.size() + 2);
        entries[1].data_offset = tail;
        RuleCase c = rule_case("an unreadable file, then a directory of its name", entries);
        c.meanwhile = [tail](const Deciding& now) {
            if (now.index == 1) {
                EXPECT_EQ(::truncate((now.work + "/" + testsupport::ConfinedRun::archive_argument).c_str(), tail), 0);
            }
            // A worker has "d" by now (its batch went when "q/y" began another).
            if (now.index == 3 && now.jobs > 1) wait_for_file(now.work + "/d");
        };
        c.one_at_a_time = [](const testsupport::RunOutcome& one) {
            EXPECT_EQ(one.exit_status, 1);
            EXPECT_EQ(one.work.at("d/x"), "x");
        };
        c.decided_once = false;
        cases.push_back(c);
    }
    return cases;
}

TEST(WalkRules, EachCaseGivesTheOneAtATimeResult) {
    for (const RuleCase& c : rule_cases()) {
        std::map<std::tuple<std::uint32_t, std::uint32_t, std::uint32_t>, std::size_t> index_of;
        std::uint32_t offset = 0;
        for (std::size_t i = 0; i < c.entries.size(); ++i) {
            const PakEntry& entry = c.entries[i];
            const std::uint32_t at = entry.data_offset.value_or(offset);
            ASSERT_TRUE(index_of.emplace(std::make_tuple(at, entry.stored_size, entry.unpacked_size), i).second)
                << c.name << ": entry " << i << " is not told from another";
            offset += static_cast<std::uint32_t>(entry.payload.size());
        }
        const std::string archive = testsupport::build_pak(c.entries);
        testsupport::RunOutcome one;
        for (int run = 0; run <= c.rounds; ++run) {
            const unsigned jobs = run == 0 ? 1 : 8;
            std::string work;
            std::vector<int> decided(c.entries.size());
            std::vector<bool> told(c.entries.size());
            ExtractOptions options = c.options;
            options.select = [&](const EntryRecord& record, const OutputPath&) {
                const std::size_t index =
                    index_of.at(std::make_tuple(record.data_offset, record.stored_size, record.unpacked_size));
                if (decided[index]++ == 0 && c.meanwhile) c.meanwhile({work, index, jobs, told});
                return true;
            };
            options.told = [&](const EntryOutcome& outcome) { told[outcome.index] = true; };
            const auto prepare = [&](const std::string& directory) {
                work = directory;
                if (c.prepare) c.prepare(directory);
            };
            const testsupport::RunOutcome r = in_process::extract(archive, jobs, prepare, options);
            if (jobs == 1) {
                one = r;
                if (c.one_at_a_time) c.one_at_a_time(one);
                continue;
            }
            EXPECT_EQ(r.exit_status, one.exit_status) << c.name;
            EXPECT_EQ(r.standard_error, one.standard_error) << c.name;
            EXPECT_TRUE(r.work == one.work) << c.name << ": the trees differ";
            if (c.decided_once) {
                EXPECT_EQ(std::count(decided.begin(), decided.end(), 1), static_cast<long>(decided.size()))
                    << c.name << ": entries were decided again";
            }
        }
    }
}

// A worker writing an entry is lent the idle workers while nothing is queued, at least as many
// as it asks for or none; the lent ones take no task until given back, and a task queued while
// only they are idle, or lending turned off, wants them back.
TEST(WorkerPool, LendsIdleWorkersWhileNothingIsQueued) {
    struct Lending : WorkerPool::Task {
        std::function<void(HelperOffer&)> body;
        void run(EntryWriter& writer) override {
            ASSERT_NE(writer.helpers_offered(), nullptr);
            body(*writer.helpers_offered());
        }
    };
    struct Plain : WorkerPool::Task {
        std::atomic<bool> ran{false};
        void run(EntryWriter&) override { ran = true; }
    };
    WorkerPool pool(4);
    if (pool.workers() < 4) GTEST_SKIP() << "the system would not start four threads";
    // Every worker has made its writer and sleeps once a task has gone through each.
    Plain warm[4];
    for (Plain& task : warm) pool.submit(task);
    for (Plain& task : warm) pool.wait(task);

    // Idle workers are those asleep again after their last task: ask until `count` are lent.
    const auto take_settled = [](HelperOffer& offer, unsigned count) {
        unsigned got = 0;
        for (int tries = 0; tries < 2000 && got < count; ++tries) {
            offer.give_back(got);
            got = offer.take(1, 8);
            if (got < count) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return got;
    };
    unsigned lent = 0, more_than_idle = 99, while_queued = 99, when_off = 99;
    bool wanted_unqueued = true, wanted_queued = false, wanted_off = false, ran_while_lent = true;
    std::atomic<bool> asked{false}, submitted{false};
    Plain queued;
    Lending first;
    first.body = [&](HelperOffer& offer) {
        lent = take_settled(offer, 3);
        offer.give_back(lent);
        more_than_idle = offer.take(4, 8);
        lent = offer.take(3, 8);
        wanted_unqueued = offer.wanted_back();
        asked = true;
        while (!submitted) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        while_queued = offer.take(1, 8);
        wanted_queued = offer.wanted_back();
        ran_while_lent = queued.ran;
        offer.give_back(lent);
        while (!queued.ran) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        const unsigned again = take_settled(offer, 3);
        pool.lend_idle_workers(false);
        wanted_off = offer.wanted_back();
        when_off = offer.take(1, 8);
        offer.give_back(again);
        pool.lend_idle_workers(true);
    };
    pool.submit(first);
    while (!asked) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    pool.submit(queued);
    submitted = true;
    pool.wait(first);
    pool.wait(queued);
    EXPECT_EQ(more_than_idle, 0u);
    EXPECT_EQ(lent, 3u);
    EXPECT_FALSE(wanted_unqueued);
    EXPECT_EQ(while_queued, 0u);
    EXPECT_TRUE(wanted_queued);
    EXPECT_FALSE(ran_while_lent) << "a lent worker took a task";
    EXPECT_TRUE(wanted_off);
    EXPECT_EQ(when_off, 0u);
}

// The default follows the processors the process may run on (as `taskset` limits them), up
// to twelve.
TEST(Walk, DefaultWorkersFollowTheUsableProcessors) {
    unsigned on_two = 0, on_all = 0, online = 0;
    std::thread confined([&] {
        cpu_set_t all;
        ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
        online = static_cast<unsigned>(CPU_COUNT(&all));
        on_all = default_jobs();
        if (online < 2) return;
        cpu_set_t two;
        CPU_ZERO(&two);
        for (int cpu = 0, chosen = 0; cpu < CPU_SETSIZE && chosen < 2; ++cpu) {
            if (CPU_ISSET(cpu, &all)) {
                CPU_SET(cpu, &two);
                ++chosen;
            }
        }
        ASSERT_EQ(sched_setaffinity(0, sizeof two, &two), 0);
        on_two = default_jobs();
    });
    confined.join();
    EXPECT_EQ(on_all, std::min(online, 12u));
    if (online >= 2) {
        EXPECT_EQ(on_two, 2u);
    }
}

// Another process shrinks the archive while it is read (here: the selection, called on the
// walk as each entry comes up, cuts it before entry 2's payload). A file the run created for an
// unreadable entry is removed; one that was there before is left, empty, never deleted.
TEST(Walk, UnreadableEntryNeverDeletesAFileFromBeforeTheRun) {
    const std::string big(300000, 'b');
    const std::string archive = testsupport::build_pak({testsupport::compressed_entry("kept.txt", big),
                                                        testsupport::stored_entry("before.txt", "one"),
                                                        testsupport::stored_entry("old.txt", "two"),
                                                        testsupport::compressed_entry("new.txt", big)});
    const std::size_t cut = archive.find("one");
    for (unsigned jobs : {1u, 8u}) {
        ExtractOptions options;
        std::string archive_path;
        options.select = [&](const EntryRecord& record, const OutputPath&) {
            if (record.data_offset == cut) {
                EXPECT_EQ(::truncate(archive_path.c_str(), static_cast<off_t>(cut)), 0);
            }
            return true;
        };
        const testsupport::RunOutcome r = in_process::extract(
            archive, jobs,
            [&](const std::string& work) {
                archive_path = work + "/" + testsupport::ConfinedRun::archive_argument;
                testsupport::write_file(work + "/old.txt", "old contents");
            },
            options);
        EXPECT_EQ(r.exit_status, 1) << jobs << " jobs";
        EXPECT_EQ(r.standard_error,
                  "Skipped before.txt: could not read its data (the archive ended early)\n"
                  "Skipped old.txt: could not read its data (the archive ended early)\n"
                  "Skipped new.txt: could not read its data (the archive ended early)\n")
            << jobs << " jobs";
        EXPECT_EQ(r.work, (testsupport::Tree{{"kept.txt", big}, {"old.txt", ""}})) << jobs << " jobs";
    }
}

// The options other callers use keep their meaning with workers: kept files, the order of the
// outcomes, links in the way and renamed names, as one entry at a time has them.
TEST(Walk, OptionsGiveTheOneAtATimeResult) {
    PakEntry renamed = testsupport::stored_entry("", "r");
    renamed.name = u"r\xD800.txt";
    const std::string archive = testsupport::build_pak({
        testsupport::compressed_entry("a/one.txt", std::string(200000, '1')), testsupport::stored_entry("old.txt", "new"),
        testsupport::stored_entry("dup.txt", "first"), testsupport::compressed_entry("dup.txt", std::string(5000, 'd')),
        testsupport::stored_entry("link/x.txt", "x"), renamed, testsupport::stored_entry("skipped.txt", "s"),
        testsupport::compressed_entry("a/two.txt", std::string(100000, '2'))});
    const auto prepare = [](const std::string& work) {
        testsupport::write_file(work + "/old.txt", "old");
        testsupport::make_dirs(work + "/elsewhere");
        ASSERT_EQ(symlink("elsewhere", (work + "/link").c_str()), 0);
    };
    std::vector<std::string> written[2], kept[2];
    testsupport::RunOutcome runs[2];
    for (int i = 0; i < 2; ++i) {
        ExtractOptions options;
        options.keep_existing = true;
        options.follow_links = false;
        options.warn_replaced_names = true;
        options.select = [](const EntryRecord&, const OutputPath& path) { return path != "skipped.txt"; };
        options.told = [&written, &kept, i](const EntryOutcome& outcome) {
            if (outcome.verdict == EntryVerdict::written) written[i].push_back(outcome.path);
            if (outcome.verdict == EntryVerdict::kept) kept[i].push_back(outcome.path);
        };
        runs[i] = in_process::extract(archive, i == 0 ? 1 : 8, prepare, options);
    }
    EXPECT_EQ(runs[0].exit_status, 1);
    EXPECT_EQ(runs[0].standard_error,
              "Skipped link/x.txt: the symbolic link link is in the way\n"
              "Renamed r+.txt: characters this system's encoding cannot hold became \"+\"\n");
    EXPECT_EQ(written[0], (std::vector<std::string>{"a/one.txt", "dup.txt", "dup.txt", "r+.txt", "a/two.txt"}));
    EXPECT_EQ(kept[0], std::vector<std::string>{"old.txt"});
    EXPECT_EQ(runs[1].exit_status, runs[0].exit_status);
    EXPECT_EQ(runs[1].standard_error, runs[0].standard_error);
    EXPECT_EQ(runs[1].work, runs[0].work);
    EXPECT_EQ(written[1], written[0]);
    EXPECT_EQ(kept[1], kept[0]);
}

// A caller without the memory to take an outcome ends the run at that entry, as a fatal error
// does: the entries up to it stay whole, and nothing of the later ones, in flight by then with
// workers, remains.
TEST(Walk, OutcomeTheCallerCannotTakeEndsTheRun) {
    std::vector<PakEntry> entries;
    testsupport::Tree whole;
    for (int i = 0; i < 40; ++i) {
        const std::string name = "d" + std::to_string(i % 3) + "/f" + std::to_string(i);
        const std::string contents = testsupport::text(60000, name);
        entries.push_back(i % 2 ? testsupport::compressed_entry(name, contents) : testsupport::stored_entry(name, contents));
        if (i <= 9) whole[name] = contents;
    }
    const std::string archive = testsupport::build_pak(entries);
    for (unsigned jobs : {1u, 8u}) {
        ExtractOptions options;
        options.told = [](const EntryOutcome& outcome) {
            if (outcome.index == 9) throw std::bad_alloc();
        };
        ExtractResult result;
        const testsupport::RunOutcome r = in_process::extract(archive, jobs, {}, options, &result);
        EXPECT_EQ(r.exit_status, -1) << jobs << " jobs";
        EXPECT_EQ(result.failure, RunFailure::out_of_memory) << jobs << " jobs";
        EXPECT_EQ(r.standard_error, std::string(testsupport::ConfinedRun::archive_argument) + ": out of memory\n")
            << jobs << " jobs";
        EXPECT_EQ(r.work, testsupport::with_directories(whole)) << jobs << " jobs";
    }
}

// While entries are written below -C DIR without following links, another thread swaps, as
// fast as it can, a directory of DIR with a link to a directory outside it, and a file that
// is already there (so its entry waits and then opens it) with a link to a file outside. No
// byte ever lands outside, whatever the number of workers, also from entries made ahead.
TEST(WalkStress, SwappedLinksNeverLeadOutside) {
    std::vector<PakEntry> entries;
    for (int i = 0; i < 150; ++i) {
        const std::string name = "d/f" + std::to_string(i);
        entries.push_back(i % 2 ? testsupport::compressed_entry(name, testsupport::text(20000, name))
                                : testsupport::stored_entry(name, testsupport::text(20000, name)));
        if (i % 10 == 0) entries.push_back(testsupport::stored_entry("x.txt", "over " + name));
        // Made ahead in a temporary file while it waits, for a file that is there.
        if (i % 50 == 0)
            entries.push_back(testsupport::compressed_entry(name, testsupport::text((3 << 20) + i, name), 1));
    }
    testsupport::ScratchDir scratch;
    const std::string archive = scratch / "in.pak";
    testsupport::write_file(archive, testsupport::build_pak(entries));
    const std::string silenced = scratch / "stderr";
    for (int run = 0; run < 24; ++run) {
        const unsigned jobs = run % 3 == 0 ? 1 : 8;
        testsupport::ScratchDir root;
        const std::string out = root / "out", elsewhere = root / "elsewhere";
        testsupport::make_dirs(out + "/d");
        testsupport::make_dirs(elsewhere);
        for (int i = 0; i < 150; i += 3) {
            testsupport::write_file(out + "/d/f" + std::to_string(i), "there before");
            testsupport::write_file(elsewhere + "/f" + std::to_string(i), "precious");
        }
        testsupport::write_file(out + "/x.txt", "there before");
        testsupport::write_file(elsewhere + "/x.txt", "precious");
        ASSERT_EQ(symlink("../elsewhere", (out + "/d.link").c_str()), 0);
        ASSERT_EQ(symlink("../elsewhere/x.txt", (out + "/x.link").c_str()), 0);
        const auto before = testsupport::snapshot(elsewhere);

        std::atomic<bool> stop{false};
        std::thread swapper([&] {
            while (!stop) {
                ::renameat2(AT_FDCWD, (out + "/d").c_str(), AT_FDCWD, (out + "/d.link").c_str(), RENAME_EXCHANGE);
                ::renameat2(AT_FDCWD, (out + "/x.txt").c_str(), AT_FDCWD, (out + "/x.link").c_str(), RENAME_EXCHANGE);
            }
        });
        std::fflush(stderr);
        const int saved = ::dup(2);
        const int file = ::open(silenced.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(file, 2);
        ::close(file);
        ExtractOptions options;
        options.output_directory = out;
        options.follow_links = false;
        options.jobs = jobs;
        const int status = extract_archive(archive, options).status;
        std::fflush(stderr);
        ::dup2(saved, 2);
        ::close(saved);
        stop = true;
        swapper.join();
        EXPECT_TRUE(status == 0 || status == 1 || status == -1) << status;
        EXPECT_EQ(testsupport::snapshot(elsewhere), before) << "run " << run << ", " << jobs << " jobs";
    }
}

}  // namespace
