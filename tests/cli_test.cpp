// The extractor as a black box: each case runs the program in a fresh directory and checks its
// exit status, its standard error and the whole tree it leaves, including that nothing appeared
// outside the directory it ran in.
//
// TOLVANE_PROGRAM names the program (testsupport/programs.h); TOLVANE_RUNNER, when set, is a
// command that runs it (an emulator, say). TOLVANE_TARGET=windows says that the program is the Windows build, run under
// Wine in the ANSI code page TOLVANE_ANSI_CODE_PAGE: see "What the Windows build sees" below.
#include <fcntl.h>
#include <poll.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <clocale>
#include <cstdlib>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "confined.h"
#include "data.h"
#include "pak_writer.h"
#include "programs.h"
#include "sample.h"
#include "scratch.h"

namespace {

using testsupport::at;
using testsupport::build_pak;
using testsupport::compressed_entry;
using Outcome = testsupport::RunOutcome;
using testsupport::PakEntry;
using testsupport::stored_by_unpacked_size;
using testsupport::stored_entry;
using testsupport::text;
using testsupport::Tree;
using testsupport::utf16;

std::string program() { return testsupport::tolvane_program(); }

bool windows_target() {
    const char* target = std::getenv("TOLVANE_TARGET");
    return target && std::string(target) == "windows";
}

// The Windows build takes its code page from the locale of the test's own environment.
std::vector<std::string> default_environment() {
    if (windows_target()) return {};
    return {"LC_ALL=C.UTF-8"};
}

// Runs the program in a confined run's working directory, on its archive when one is given.
Outcome run(const std::vector<std::string>& args, const std::string* archive,
        const std::function<void(const std::string&)>& prepare = {},
        const std::vector<std::string>& environment = default_environment()) {
    testsupport::ConfinedRun confined;
    if (archive) confined.put_archive(*archive);
    if (prepare) prepare(confined.work());
    Outcome r = confined.run(testsupport::program_command(program(), args), environment);
    // The Windows program's standard error is a text stream (windows_cli_test sees its CR LF).
    if (windows_target()) r.standard_error = testsupport::from_text_stream(r.standard_error);
    return r;
}

Outcome extract(const std::string& archive, const std::function<void(const std::string&)>& prepare = {},
            const std::vector<std::string>& environment = default_environment()) {
    return run({testsupport::ConfinedRun::archive_argument}, &archive, prepare, environment);
}

bool locale_installed(const char* name) {
    std::string previous = std::setlocale(LC_ALL, nullptr);
    bool installed = std::setlocale(LC_ALL, name) != nullptr;
    std::setlocale(LC_ALL, previous.c_str());
    return installed;
}

// What the Windows build sees, where it differs: the run-time library's own error texts, its
// program name as Wine passes it (the drive Z: maps "/"), and only the names its ANSI code
// page can spell.
std::string invoked_name() {
    if (!windows_target()) return program();
    std::string name = "Z:" + program();
    for (char& c : name)
        if (c == '/') c = '\\';
    return name;
}

std::string error_text(const char* posix, const char* windows) { return windows_target() ? windows : posix; }

// Japanese names (bytes above 0x7F in the expected tree) survive only in code page 932.
bool names_survive(const Tree& tree) {
    const char* code_page = std::getenv("TOLVANE_ANSI_CODE_PAGE");
    if (!windows_target() || (code_page && std::string(code_page) == "932")) return true;
    for (const auto& [path, contents] : tree)
        for (char c : path)
            if (static_cast<unsigned char>(c) > 0x7F) return false;
    return true;
}

const char* const needs_code_page_932 = "its Japanese names need ANSI code page 932; this run uses another";

const std::string banner = "tolvane v1.0, coded by quillory\n\n";

TEST(Cli, WrongArgumentCountPrintsBannerAndUsage) {
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{}, {"a.pak", "b.pak"}, {"a.pak", "b.pak", "c.pak"}}) {
        Outcome r = run(args, nullptr);
        EXPECT_EQ(r.exit_status, 255);
        EXPECT_EQ(r.standard_error, banner + "usage: " + invoked_name() + " <input.pak>\n");
        EXPECT_EQ(r.work, Tree{});
        EXPECT_EQ(r.outside, Tree{});
    }
}

TEST(Cli, MissingArchiveIsNamedAsTyped) {
    Outcome r = run({"no/such.pak"}, nullptr);
    EXPECT_EQ(r.exit_status, 255);
    EXPECT_EQ(r.standard_error, "Could not open no/such.pak (No such file or directory)\n");
    EXPECT_EQ(r.work, Tree{});

    Outcome dir = run({"."}, nullptr);
    EXPECT_EQ(dir.exit_status, 255);
    EXPECT_EQ(dir.standard_error, "Could not open . (" + error_text("Is a directory", "Permission denied") + ")\n");
}

struct Case {
    const char* name;
    std::function<std::string()> archive;
    int exit_status;
    std::string standard_error;
    Tree work;
    std::function<void(const std::string&)> prepare = {};
};

const std::string body = text(3000, "body");

std::vector<Case> cases() {
    return {
        {"EmptyArchive", [] { return std::string(8, '\0'); }, 0, "", {}},
        {"FortyByteExample", [] { return build_pak({stored_entry("a/b.txt", "hi")}); }, 0, "",
         {{"a", "<dir>"}, {"a/b.txt", "hi"}}},
        {"MixedEntries",
         [] {
             return build_pak({
                 compressed_entry("データ\\画像\\タイトル.txt", body),
                 stored_entry("データ/readme.txt", "read me"),
                 stored_by_unpacked_size("top.bin", "\x01\x02\x03"),
                 stored_entry("empty.dat", ""),
             });
         },
         0, "",
         {{"データ", "<dir>"}, {"データ/画像", "<dir>"}, {"データ/画像/タイトル.txt", body},
          {"データ/readme.txt", "read me"}, {"top.bin", "\x01\x02\x03"}, {"empty.dat", ""}}},
        {"BackslashAndSlashMixed", [] { return build_pak({stored_entry("a\\b/c.txt", "c")}); }, 0, "",
         {{"a", "<dir>"}, {"a/b", "<dir>"}, {"a/b/c.txt", "c"}}},
        {"LaterDuplicateWinsAndExistingFilesAreTruncated",
         [] { return build_pak({stored_entry("f.txt", "first"), stored_entry("f.txt", "2nd")}); }, 0, "",
         {{"f.txt", "2nd"}, {"g.txt", "untouched"}},
         [](const std::string& work) {
             testsupport::write_file(work + "/f.txt", std::string(10000, 'x'));
             testsupport::write_file(work + "/g.txt", "untouched");
         }},
        {"InflatesToFewerBytesThanClaimed",
         [] {
             PakEntry e = compressed_entry("short.txt", body);
             e.unpacked_size += 500;
             return build_pak({e});
         },
         0, "", {{"short.txt", body}}},
        {"WouldInflateToMoreThanClaimedIsWrittenAsStored",
         [] {
             PakEntry e = compressed_entry("long.txt", body);
             e.unpacked_size -= 1;
             return build_pak({e, stored_entry("next.txt", "n")});
         },
         0, "", {{"long.txt", testsupport::zlib_compress(body)}, {"next.txt", "n"}}},
        {"NotAZlibStreamIsWrittenAsStored",
         [] {
             PakEntry e = stored_entry("raw.txt", "not zlib at all");
             e.unpacked_size = 100;
             return build_pak({e});
         },
         0, "", {{"raw.txt", "not zlib at all"}}},
        {"UnsafeNamesAreSkippedWithoutReadingThem",
         [] {
             // Their payloads lie far outside the file: reading one would be reported.
             std::vector<PakEntry> entries;
             for (const char* name : {"../up.txt", "/abs.txt", "\\abs.txt", "C:drive.txt", "a/../../up2.txt", ".."})
                 entries.push_back(at(stored_entry(name, "evil"), 0x7FFFFFF0u));
             entries.push_back(stored_entry("a..b/ok.txt", "ok"));
             return build_pak(entries);
         },
         0,
         "Skipped ../up.txt: it would be written outside the current directory\n"
         "Skipped /abs.txt: it would be written outside the current directory\n"
         "Skipped \\abs.txt: it would be written outside the current directory\n"
         "Skipped C:drive.txt: it would be written outside the current directory\n"
         "Skipped a/../../up2.txt: it would be written outside the current directory\n"
         "Skipped ..: it would be written outside the current directory\n",
         {{"a..b", "<dir>"}, {"a..b/ok.txt", "ok"}}},
        {"PayloadOutsideTheFileIsSkipped",
         [] {
             return build_pak({stored_entry("before.txt", "b"), at(stored_entry("lost.txt", "xyz"), 1000),
                               stored_entry("after.txt", "a")});
         },
         1, "Skipped lost.txt: its data lies outside the archive\n",
         {{"before.txt", "b"}, {"after.txt", "a"}}},
        {"EmptyPayloadIsAnEmptyFileWhereverItLies",
         [] { return build_pak({at(stored_entry("empty.txt", ""), 0x7FFFFFF0u), stored_entry("next.txt", "n")}); }, 0, "",
         {{"empty.txt", ""}, {"next.txt", "n"}}},
        {"NameTooLongIsSkipped",
         [] {
             return build_pak({stored_entry(std::string(4096, 'n'), "x"), stored_entry("ok.txt", "o")});
         },
         1, "Skipped entry 1 of 2: its name needs 4096 bytes, more than 4095\n", {{"ok.txt", "o"}}},
        {"LongestNameIsKept", [] { return build_pak({stored_entry(std::string(255, 'n'), "x")}); }, 0, "",
         {{std::string(255, 'n'), "x"}}},
        {"NameEndingInASeparatorIsFatal",
         [] { return build_pak({stored_entry("kept.txt", "k"), stored_entry("d/", "x"), stored_entry("never.txt", "n")}); },
         255, "Could not open d/ (" + error_text("Is a directory", "Permission denied") + ")\n", {{"kept.txt", "k"}, {"d", "<dir>"}}},
        {"ExistingDirectoryNameIsFatal",
         [] { return build_pak({stored_entry("d", "x")}); }, 255, "Could not open d (" + error_text("Is a directory", "Permission denied") + ")\n",
         {{"d", "<dir>"}}, [](const std::string& work) { testsupport::make_dirs(work + "/d"); }},
        {"EmptyNameIsFatal", [] { return build_pak({stored_entry("", "x")}); }, 255,
         "Could not open  (No such file or directory)\n", {}},
        {"FileInTheWayOfADirectoryIsFatal",
         [] { return build_pak({stored_entry("f", "file"), stored_entry("f/g.txt", "x")}); }, 255,
         "Could not open f/g.txt (" + error_text("Not a directory", "No such file or directory") + ")\n", {{"f", "file"}}},
        {"TooShortForATrailer", [] { return std::string("abc"); }, 255,
         "../../../archive.pak: damaged archive: shorter than its 8-byte trailer\n", {}},
        {"TableLargerThanTheFile", [] { return std::string("\x01\0\0\0\x09\0\0\0", 8); }, 255,
         "../../../archive.pak: damaged archive: its entry table is larger than the file\n", {}},
        {"RecordsRunPastTheTable",
         [] {
             std::string a = build_pak({stored_entry("a.txt", "a"), stored_entry("b.txt", "b")});
             a[a.size() - 8] = 3;  // entry_count 3, but the table holds two records
             return a;
         },
         255, "../../../archive.pak: damaged archive: its entries run past the end of the entry table\n", {}},
    };
}

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class Extraction : public ::testing::TestWithParam<Case> {};

TEST_P(Extraction, LeavesExactlyTheExpectedTree) {
    const Case& c = GetParam();
    if (!names_survive(c.work)) GTEST_SKIP() << needs_code_page_932;
    Outcome r = extract(c.archive(), c.prepare);
    EXPECT_EQ(r.exit_status, c.exit_status);
    EXPECT_EQ(r.standard_error, c.standard_error);
    EXPECT_EQ(r.work, c.work);
    EXPECT_EQ(r.outside, Tree{});
}

INSTANTIATE_TEST_SUITE_P(Cases, Extraction, ::testing::ValuesIn(cases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Cli, FullDiskIsReportedAndFatal) {
    std::string archive = build_pak({stored_entry("full", "bytes"), stored_entry("later.txt", "x")});
    Outcome r = extract(archive, [](const std::string& work) {
        ASSERT_EQ(symlink("/dev/full", (work + "/full").c_str()), 0);
    });
    EXPECT_EQ(r.exit_status, 255);
    EXPECT_EQ(r.standard_error, "Could not write full (No space left on device)\n");
    EXPECT_EQ(r.work.count("later.txt"), 0u);
}

std::vector<std::string> with_jobs(const char* jobs);

// A FIFO without a reader where an output goes fails to open at once, like any output that
// cannot be opened, instead of waiting for a reader that never comes.
TEST(Cli, FifoInTheWayFailsToOpenInsteadOfWaiting) {
    if (windows_target()) GTEST_SKIP() << "Windows has no FIFOs";
    std::string archive = build_pak({stored_entry("before.txt", "b"), stored_entry("fifo", "bytes"), stored_entry("later.txt", "x")});
    testsupport::ConfinedRun confined;
    confined.put_archive(archive);
    ASSERT_EQ(::mkfifo((confined.work() + "/fifo").c_str(), 0600), 0);
    // Should it wait after all, the test ends instead of hanging.
    Outcome r = confined.run({"timeout", "20", program(), testsupport::ConfinedRun::archive_argument},
                             default_environment());
    EXPECT_EQ(r.exit_status, 255);
    EXPECT_EQ(r.standard_error, "Could not open fifo (No such device or address)\n");
    EXPECT_EQ(r.work, (Tree{{"before.txt", "b"}, {"fifo", "<other>"}}));
}

// Started with its standard descriptors closed, the program gives them the null device before
// it opens anything, so no output becomes standard error and no message lands in a file.
TEST(Cli, ClosedStandardDescriptorsNeverBecomeOutputs) {
    if (windows_target()) GTEST_SKIP() << "descriptors are closed with a POSIX shell";
    std::vector<PakEntry> entries;
    Tree expected;
    for (int i = 0; i < 40; ++i) {
        const std::string name = "f" + std::to_string(i);
        if (i % 2) {
            entries.push_back(stored_entry("../escape" + name, "no"));
        } else {
            entries.push_back(compressed_entry(name, text(100000, name)));
            expected[name] = text(100000, name);
        }
    }
    const std::string archive = build_pak(entries);
    for (int round = 0; round < 15; ++round) {
        testsupport::ConfinedRun confined;
        confined.put_archive(archive);
        Outcome r = confined.run({"sh", "-c", "exec \"$0\" \"$1\" <&- >&- 2>&-", program(),
                                  testsupport::ConfinedRun::archive_argument},
                                 with_jobs("8"));
        EXPECT_EQ(r.exit_status, 0);
        std::string differing;
        for (const auto& [path, contents] : r.work)
            if (!expected.count(path) || expected.at(path) != contents) differing += " " + path;
        EXPECT_EQ(r.work.size(), expected.size()) << "round " << round;
        EXPECT_EQ(differing, "") << "round " << round;
        if (HasFailure()) break;
    }
}

// With no descriptor left for the name converter, the run says so before any entry is
// written, instead of naming every entry "".
TEST(Cli, NameConverterThatCannotStartIsReportedOnce) {
    if (windows_target()) GTEST_SKIP() << "Windows converts names without opening anything";
    std::string archive = build_pak({stored_entry("a.txt", "a"), stored_entry("b.txt", "b")});
    testsupport::ConfinedRun confined;
    confined.put_archive(archive);
    // Descriptors 0 to 2 open, and 3 for the archive: none for the converter.
    Outcome r = confined.run({"sh", "-c", "exec 3>&- && ulimit -n 4 && exec \"$0\" \"$1\"", program(),
                              testsupport::ConfinedRun::archive_argument},
                             default_environment());
    EXPECT_EQ(r.exit_status, 255);
    EXPECT_EQ(r.standard_error, std::string(testsupport::ConfinedRun::archive_argument) +
                                    ": cannot convert names (Too many open files)\n");
    EXPECT_EQ(r.work, Tree{});
}

// An entry whose output is the archive being read is skipped, however the name reaches it;
// the archive keeps its bytes and the entries after it are read from it as they stand.
TEST(Cli, EntryThatIsTheArchiveIsSkipped) {
    struct Way {
        const char* what;
        const char* name;
        std::function<void(const std::string&)> link;  // makes `name` lead to self.pak
    };
    const std::vector<Way> ways = {
        {"the archive's own name", "self.pak", {}},
        {"a hard link", "hard.pak",
         [](const std::string& work) { ASSERT_EQ(::link((work + "/self.pak").c_str(), (work + "/hard.pak").c_str()), 0); }},
        {"a symbolic link", "soft.pak",
         [](const std::string& work) { ASSERT_EQ(symlink("self.pak", (work + "/soft.pak").c_str()), 0); }},
    };
    if (windows_target()) GTEST_SKIP() << "links are made with POSIX calls";
    for (const Way& way : ways) {
        for (bool compressed : {false, true}) {
            const std::string after = text(5000, "after");
            const std::string archive = build_pak({compressed ? compressed_entry(way.name, text(6000, "self"))
                                                              : stored_entry(way.name, "replaced"),
                                                   compressed_entry("after.txt", after)});
            Outcome r = run({"self.pak"}, nullptr, [&](const std::string& work) {
                testsupport::write_file(work + "/self.pak", archive);
                if (way.link) way.link(work);
            });
            const std::string label = std::string(way.what) + (compressed ? ", compressed" : ", stored");
            EXPECT_EQ(r.exit_status, 1) << label;
            EXPECT_EQ(r.standard_error, "Skipped " + std::string(way.name) + ": it is the archive being read\n") << label;
            EXPECT_EQ(r.work.at("self.pak"), archive) << label;
            EXPECT_EQ(r.work.at("after.txt"), after) << label;
        }
    }
}

TEST(Cli, LargeStoredAndCompressedEntriesInManyDirectories) {
    std::vector<PakEntry> entries;
    Tree tree;
    const std::string big = text(3 << 20, "big");
    entries.push_back(stored_entry("s/big.bin", big));
    entries.push_back(compressed_entry("c\\big.txt", big));
    tree = {{"s", "<dir>"}, {"s/big.bin", big}, {"c", "<dir>"}, {"c/big.txt", big}};
    for (int i = 0; i < 30; ++i) {
        std::string dir = "d" + std::to_string(i % 3) + "/e" + std::to_string(i % 5);
        std::string name = dir + "/f" + std::to_string(i);
        entries.push_back(i % 2 ? stored_entry(name, name) : compressed_entry(name, name));
        tree[dir.substr(0, 2)] = "<dir>";
        tree[dir] = "<dir>";
        tree[name] = name;
    }
    Outcome r = extract(build_pak(entries));
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_EQ(r.standard_error, "");
    EXPECT_EQ(r.work, tree);
}

// Entries read ahead of the walk still come out in table order, the skipped ones are reported
// in their place, and nothing is written after a fatal error.
TEST(Cli, ReadingAheadKeepsOrderAndStopsAtAFatalError) {
    std::vector<PakEntry> entries;
    Tree tree;
    for (int i = 0; i < 200; ++i) {
        std::string name = "f" + std::to_string(i);
        entries.push_back(compressed_entry(name, text(100 + i * 50, name)));
        tree[name] = text(100 + i * 50, name);
    }
    entries[10] = compressed_entry("../up", "x");
    tree.erase("f10");
    entries[20] = at(compressed_entry("lost", "y"), 0x7FFFFFF0u);
    tree.erase("f20");
    entries[150] = compressed_entry("f149/under", "z");  // f149 is a file: fatal
    for (int i = 150; i < 200; ++i) tree.erase("f" + std::to_string(i));
    Outcome r = extract(build_pak(entries));
    EXPECT_EQ(r.exit_status, 255);
    EXPECT_EQ(r.standard_error,
              "Skipped ../up: it would be written outside the current directory\n"
              "Skipped lost: its data lies outside the archive\n"
              "Could not open f149/under (" + error_text("Not a directory", "No such file or directory") + ")\n");
    EXPECT_EQ(r.work, tree);
}

// The same archive extracted one entry at a time and by eight workers, into identical
// starting trees, must leave the same trees, say the same and end with the same status.
struct Differential {
    const char* name;
    std::function<std::string()> archive;
    std::function<void(const std::string&)> prepare = {};
    bool posix_only = false;  // the starting tree has links made with POSIX calls
};

void PrintTo(const Differential& c, std::ostream* os) { *os << c.name; }

std::vector<std::string> with_jobs(const char* jobs) {
    std::vector<std::string> environment = default_environment();
    environment.push_back(std::string("TOLVANE_JOBS=") + jobs);
    return environment;
}

// Sixty entries of mixed kinds and sizes; `fatal_at` replaces one with an entry whose file
// cannot be opened, and `prepare_later` gives a few later paths older contents.
std::string mixed_name(std::size_t i) {
    return (i % 3 ? "d" + std::to_string(i % 4) + "/" : "") + "f" + std::to_string(i);
}

std::string mixed_contents(std::size_t i) { return text(100 + (i * 7919) % 300000, mixed_name(i)); }

std::vector<PakEntry> mixed_entries() {
    std::vector<PakEntry> entries;
    for (std::size_t i = 0; i < 60; ++i)
        entries.push_back(i % 2 ? compressed_entry(mixed_name(i), mixed_contents(i)) : stored_entry(mixed_name(i), mixed_contents(i)));
    return entries;
}

// A compressed entry of 28 MiB of log-like lines, its payload above the size that is inflated
// on idle workers lent to it; `damaged` flips a byte two thirds through it.
PakEntry large_entry(const std::string& name, bool damaged) {
    static const PakEntry sound = [] {
        std::mt19937 random(7);
        std::string lines;
        while (lines.size() < (28u << 20))
            lines += "event " + std::to_string(random() % 1000000) + " at " + std::to_string(random()) + "\n";
        return compressed_entry("", lines, 6);
    }();
    PakEntry entry = sound;
    entry.name = testsupport::utf16(name);
    if (damaged) entry.payload[entry.payload.size() * 2 / 3] ^= 0x10;
    return entry;
}

Differential differential_case(const std::string& name);

std::string fatal_at(std::size_t k) {
    std::vector<PakEntry> entries = mixed_entries();
    entries[k] = stored_entry("f0/under", "x");  // f0 is a file, or entry 0 is this one
    if (k == 0) entries[0] = stored_entry("", "x");
    return build_pak(entries);
}

void prepare_later(const std::string& work) {
    testsupport::make_dirs(work + "/d1");
    for (const char* path : {"f58", "d1/f57", "f30", "d1/f13"}) testsupport::write_file(work + "/" + path, "old contents");
}

// Payloads laid out in the reverse of table order.
std::string payloads_out_of_order() {
    std::vector<PakEntry> entries = mixed_entries();
    std::string payloads = "head";
    for (std::size_t i = entries.size(); i-- > 0;) {
        entries[i].data_offset = static_cast<std::uint32_t>(payloads.size());
        payloads += entries[i].payload;
    }
    return payloads + testsupport::build_directory(entries);
}

// Every path of mixed_entries already there, holding other bytes, longer or shorter.
void prepare_all(const std::string& work) {
    for (const char* d : {"d0", "d1", "d2", "d3"}) testsupport::make_dirs(work + "/" + d);
    for (std::size_t i = 0; i < 60; ++i)
        testsupport::write_file(work + "/" + mixed_name(i), std::string(i % 2 ? 200 : 350000, 'o'));
}

std::vector<Differential> differential_cases() {
    std::vector<Differential> cases = {
        {"OverAnExistingTree", [] { return build_pak(mixed_entries()); }, prepare_all},
        {"OverAnExistingTreeFatalLater", [] { return fatal_at(45); }, prepare_all},
        {"OverAnExistingTreeWithAHardLinkAndAReadOnlyFile",
         [] {
             std::vector<PakEntry> entries = mixed_entries();
             entries.push_back(large_entry("d2/large.log", false));
             return build_pak(entries);
         },
         [](const std::string& work) {
             prepare_all(work);
             testsupport::write_file(work + "/d2/large.log", "old contents");
             ASSERT_EQ(::unlink((work + "/d1/f13").c_str()), 0);
             ASSERT_EQ(::link((work + "/f3").c_str(), (work + "/d1/f13").c_str()), 0);
             ASSERT_EQ(::chmod((work + "/d1/f1").c_str(), 0444), 0);
         },
         true},
        {"OverAnExistingTreeFullDevice",
         [] {
             std::vector<PakEntry> entries = mixed_entries();
             entries[20] = compressed_entry("full", text(4 << 20, "full"));
             return build_pak(entries);
         },
         [](const std::string& work) {
             prepare_all(work);
             ASSERT_EQ(symlink("/dev/full", (work + "/full").c_str()), 0);
         },
         true},
        {"OverAnExistingTreeDamaged",
         [] {
             std::vector<PakEntry> entries = mixed_entries();
             for (std::size_t i = 1; i < entries.size(); i += 6) entries[i].unpacked_size -= 1;
             for (std::size_t i = 3; i < entries.size(); i += 6) entries[i].payload.back() ^= 1;
             return build_pak(entries);
         },
         prepare_all},
        {"FatalAtTheFirstEntry", [] { return fatal_at(0); }, prepare_later},
        {"FatalAtEntry5", [] { return fatal_at(5); }, prepare_later},
        {"FatalAtEntry29", [] { return fatal_at(29); }, prepare_later},
        {"FatalAtTheLastEntry", [] { return fatal_at(59); }, prepare_later},
        {"FullDeviceAtEntry20",
         [] {
             std::vector<PakEntry> entries = mixed_entries();
             // Its first piece takes a while to inflate, so later entries are in flight when it fails.
             entries[20] = compressed_entry("full", text(4 << 20, "full"));
             return build_pak(entries);
         },
         [](const std::string& work) {
             prepare_later(work);
             ASSERT_EQ(symlink("/dev/full", (work + "/full").c_str()), 0);
         },
         true},
        {"DuplicatesInFlight",
         [] {
             std::vector<PakEntry> entries;
             for (int i = 0; i < 40; ++i) {
                 const std::string contents = text(static_cast<std::size_t>(200000 - i * 4000), "copy " + std::to_string(i));
                 entries.push_back(i % 2 ? compressed_entry(i % 3 ? "dup" : "sub\\dup", contents)
                                         : stored_entry(i % 3 ? "dup" : "sub/dup", contents));
             }
             return build_pak(entries);
         }},
        {"FileThenDirectory",
         [] {
             return build_pak({compressed_entry("a", text(300000, "a")), stored_entry("b/c", "c"),
                               compressed_entry("a/x", "x"), stored_entry("never", "n")});
         }},
        {"DirectoryThenFile",
         [] {
             return build_pak({compressed_entry("d/x", text(300000, "x")), compressed_entry("e/y", text(300000, "y")),
                               stored_entry("d", "d"), stored_entry("never", "n")});
         }},
        {"EntryThatIsTheArchive",
         [] {
             std::vector<PakEntry> entries = mixed_entries();
             entries[7] = compressed_entry("self.pak", text(5000, "self"));
             entries[40] = stored_entry("d1/self.pak", "stored");
             return build_pak(entries);
         },
         [](const std::string& work) {
             testsupport::make_dirs(work + "/d1");
             ASSERT_EQ(::link((work + "/../../../archive.pak").c_str(), (work + "/self.pak").c_str()), 0);
             ASSERT_EQ(symlink("../../../../archive.pak", (work + "/d1/self.pak").c_str()), 0);
         },
         true},
        {"PayloadsOutOfTableOrder", payloads_out_of_order, prepare_later},
        {"LargeEntryLast",
         [] {
             std::vector<PakEntry> entries = mixed_entries();
             entries.push_back(large_entry("d1/large.log", false));
             return build_pak(entries);
         },
         prepare_later},
        // Begun while every other entry is still to be handed over: helpers join it part-way.
        {"LargeEntryFirst",
         [] {
             std::vector<PakEntry> entries = mixed_entries();
             entries.insert(entries.begin(), large_entry("d1/large.log", false));
             return build_pak(entries);
         },
         prepare_later},
        {"LargeDamagedEntrySecond",
         [] {
             std::vector<PakEntry> entries = mixed_entries();
             entries.insert(entries.begin() + 1, large_entry("d1/large.log", true));
             return build_pak(entries);
         },
         prepare_later},
        // Its file is there before the run, so it waits for every earlier entry.
        {"LargeDamagedEntryLastOverItsFile",
         [] {
             std::vector<PakEntry> entries = mixed_entries();
             entries.push_back(large_entry("d1/large.log", true));
             return build_pak(entries);
         },
         [](const std::string& work) {
             prepare_later(work);
             testsupport::write_file(work + "/d1/large.log", "old contents");
         }},
        {"FailedInflation",
         [] {
             std::vector<PakEntry> entries = mixed_entries();
             for (std::size_t i = 1; i < entries.size(); i += 6) entries[i].unpacked_size -= 1;
             for (std::size_t i = 3; i < entries.size(); i += 6) entries[i].payload.back() ^= 1;
             for (std::size_t i = 5; i < entries.size(); i += 6) entries[i].stored_size = entries[i].stored_size / 2;
             return build_pak(entries);
         },
         prepare_later},
        // On a file system that ignores case (the Windows program under Wine) these collide:
        // the later name of each pair may reach its worker first.
        {"CollisionsByCase",
         [] {
             std::vector<PakEntry> entries;
             for (int i = 0; i < 40; ++i) {
                 const std::string n = std::to_string(i);
                 entries.push_back(compressed_entry("Dir" + n + "/Case" + n + ".txt", text(20000 + 3000 * i, "upper" + n)));
                 entries.push_back(stored_entry("dir" + n + "/case" + n + ".TXT", text(100 + 7 * i, "lower" + n)));
                 entries.push_back(stored_entry("File" + n, "file" + n));
                 entries.push_back(stored_entry("file" + n + "/under", "under" + n));
             }
             return build_pak(entries);
         }},
        {"CollisionsByConversion",
         [] {
             PakEntry high = stored_entry("", text(200000, "high"));
             high.name = u"a\xD800.txt";
             PakEntry low = compressed_entry("", text(100000, "low"));
             low.name = u"a\xDC00.txt";
             PakEntry cut = compressed_entry("", text(150000, "cut"));
             cut.name = std::u16string(u"b.txt\0tail", 10);
             return build_pak({high, compressed_entry("b.txt", text(300000, "b")), low, cut,
                               stored_entry("a+.txt", "plain"), stored_entry("c\\d.txt", "1"), stored_entry("c/d.txt", "2")});
         }},
        {"ControlBytesInNames",
         [] {
             // Windows refuses control characters in file names, so none of these is written.
             return build_pak({at(stored_entry("bell\a.txt", "x"), 0x7FFFFFF0u), stored_entry("esc\x1b[31m/../up", "y"),
                               at(stored_entry("tab\there", "z"), 0x7FFFFFF0u), stored_entry("ok", "ok")});
         }},
    };
    return cases;
}

Differential differential_case(const std::string& name) {
    for (const Differential& c : differential_cases())
        if (c.name == name) return c;
    return {};
}

class OneAtATimeOrEight : public ::testing::TestWithParam<Differential> {};

TEST_P(OneAtATimeOrEight, SameTreeMessagesAndStatus) {
    const Differential& c = GetParam();
    if (windows_target() && c.posix_only) GTEST_SKIP() << "the case makes links with POSIX calls";
    const std::string archive = c.archive();
    Outcome one = extract(archive, c.prepare, with_jobs("1"));
    for (int round = 0; round < 3; ++round) {
        Outcome eight = extract(archive, c.prepare, with_jobs("8"));
        EXPECT_EQ(eight.exit_status, one.exit_status);
        EXPECT_EQ(eight.standard_error, one.standard_error);
        EXPECT_EQ(eight.work, one.work);
        EXPECT_EQ(eight.outside, one.outside);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, OneAtATimeOrEight, ::testing::ValuesIn(differential_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

// Entry k's output is a named pipe from before the run, so it is opened once every earlier entry
// has retired. Its reader holds it open until the files of the three entries after it have
// appeared and the first bytes have reached it, then closes it: the write fails with those in
// flight.
Outcome fatal_write_in_flight(std::size_t k, bool& later_in_flight) {
    std::vector<PakEntry> entries = mixed_entries();
    entries[k] = compressed_entry("pipe", testsupport::noise(2 << 20, 5));
    testsupport::ConfinedRun confined;
    confined.put_archive(build_pak(entries));
    const std::string work = confined.work();
    prepare_later(work);
    EXPECT_EQ(::mkfifo((work + "/pipe").c_str(), 0666), 0);
    // Open without waiting for a writer, and not inherited by the program.
    const int reader = ::open((work + "/pipe").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    EXPECT_GE(reader, 0);
    std::thread closer([&] {
        const auto appeared = [&] {
            for (std::size_t i = k + 1; i <= k + 3; ++i)
                if (::access((work + "/" + mixed_name(i)).c_str(), F_OK) != 0) return false;
            struct pollfd written = {reader, POLLIN, 0};
            return ::poll(&written, 1, 0) == 1 && (written.revents & POLLIN);
        };
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!(later_in_flight = appeared()) && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ::close(reader);
    });
    // The broken pipe is a failed write, whatever SIGPIPE's disposition when the program starts.
    Outcome r = confined.run({"/bin/sh", "-c", "trap - PIPE && exec \"$0\" \"$@\"", program(),
                              testsupport::ConfinedRun::archive_argument},
                             with_jobs("8"));
    closer.join();
    return r;
}

// A fatal error at entry k: at the opening of its output (nothing after it was started yet), or
// in its write while later entries are being written.
TEST(Walk, FatalErrorLeavesEarlierEntriesWholeAndNothingOfLaterOnes) {
    if (windows_target()) GTEST_SKIP() << "named pipes and the error texts are Linux ones";
    struct Row {
        std::size_t k;
        bool in_flight;
    };
    for (const Row row : {Row{29, false}, Row{5, true}, Row{40, true}}) {
        Tree expected = {{"d1", "<dir>"}, {"f58", "old contents"}, {"d1/f57", "old contents"},
                         {"f30", "old contents"}, {"d1/f13", "old contents"}};
        for (std::size_t i = 0; i < row.k; ++i) {
            if (i % 3) expected[mixed_name(i).substr(0, 2)] = "<dir>";
            expected[mixed_name(i)] = mixed_contents(i);
        }
        Outcome r;
        if (row.in_flight) {
            bool later_in_flight = false;
            r = fatal_write_in_flight(row.k, later_in_flight);
            EXPECT_TRUE(later_in_flight) << "fatal at " << row.k << ": the entries after it never started";
            EXPECT_EQ(r.standard_error, "Could not write pipe (Broken pipe)\n");
            expected["pipe"] = "<other>";
        } else {
            r = extract(fatal_at(row.k), prepare_later, with_jobs("8"));
            EXPECT_EQ(r.standard_error, "Could not open f0/under (Not a directory)\n");
        }
        EXPECT_EQ(r.exit_status, 255) << "fatal at " << row.k;
        EXPECT_EQ(r.work, expected) << "fatal at " << row.k;
        EXPECT_EQ(r.outside, Tree{}) << "fatal at " << row.k;
    }
}

// What two of the cases above say: collisions named, control bytes escaped.
TEST(Walk, MessagesNameCollisionsAndEscapeControlBytes) {
    struct Row {
        const char* name;
        bool posix_only;  // unpaired surrogates become "+" in UTF-8 only
        int exit_status;
        std::string standard_error;
        Tree work;
    };
    // Windows refuses control characters in names: such an entry is one it will not write.
    const auto unwritable = [](const char* data_outside) {
        return windows_target() ? "it holds a character Windows does not allow" : data_outside;
    };
    const std::vector<Row> rows = {
        {"CollisionsByConversion", true, 1,
         "Replaced a+.txt (\"a\\uD800.txt\") with a+.txt (\"a\\uDC00.txt\"): both names lead to the same file\n"
         "Replaced b.txt with b.txt (\"b.txt\\x00tail\"): both names lead to the same file\n"
         "Replaced a+.txt (\"a\\uDC00.txt\") with a+.txt: both names lead to the same file\n",
         {{"a+.txt", "plain"}, {"b.txt", text(150000, "cut")}, {"c", "<dir>"}, {"c/d.txt", "2"}}},
        {"ControlBytesInNames", false, windows_target() ? 0 : 1,
         "Skipped bell\\x07.txt: " + std::string(unwritable("its data lies outside the archive")) + "\n"
         "Skipped esc\\x1B[31m/../up: it would be written outside the current directory\n"
         "Skipped tab\\x09here: " + unwritable("its data lies outside the archive") + "\n",
         {{"ok", "ok"}}},
    };
    for (const Row& row : rows) {
        if (row.posix_only && windows_target()) continue;
        Outcome r = extract(differential_case(row.name).archive(), {}, with_jobs("8"));
        EXPECT_EQ(r.exit_status, row.exit_status) << row.name;
        EXPECT_EQ(r.standard_error, row.standard_error) << row.name;
        EXPECT_EQ(r.work, row.work) << row.name;
    }
}

// Past a file size limit the write fails and is reported; the signal does not end the run.
// An archive that cannot be opened for writing is still the archive: its entry is skipped,
// not a fatal failure to open. Root may write anywhere, so root runs the program as nobody.
TEST(Cli, ReadOnlyArchiveNamedByAnEntryIsSkipped) {
    if (windows_target()) GTEST_SKIP() << "permissions are set with POSIX calls";
    testsupport::ScratchDir scratch;
    const std::string out = scratch / "out";
    testsupport::make_dirs(out);
    const std::string archive = build_pak({stored_entry("first.txt", "1"), stored_entry("self.pak", "replaced"),
                                           compressed_entry("last.txt", text(3000, "last"))});
    testsupport::write_file(out + "/self.pak", archive);
    ASSERT_EQ(::chmod(scratch.path().c_str(), 0755), 0);
    ASSERT_EQ(::chmod(out.c_str(), 0777), 0);
    ASSERT_EQ(::chmod((out + "/self.pak").c_str(), 0444), 0);
    std::vector<std::string> command = {program(), "self.pak"};
    if (::geteuid() == 0)
        command.insert(command.begin(), {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
    testsupport::ProcessResult r = testsupport::run_process(command, out, {"LC_ALL=C.UTF-8"});
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(r.standard_error, "Skipped self.pak: it is the archive being read\n");
    const Tree tree = testsupport::snapshot(out);
    EXPECT_EQ(tree.at("self.pak"), archive);
    EXPECT_EQ(tree.at("first.txt"), "1");
    EXPECT_EQ(tree.at("last.txt"), text(3000, "last"));
}

TEST(Cli, FileSizeLimitIsAFailedWrite) {
    if (windows_target()) GTEST_SKIP() << "file size limits are a POSIX matter";
    const std::string archive = build_pak({stored_entry("small.txt", "s"), compressed_entry("big.txt", text(100000, "big")),
                                           stored_entry("later.txt", "l")});
    testsupport::ScratchDir scratch;
    testsupport::make_dirs(scratch / "out");
    testsupport::write_file(scratch / "archive.pak", archive);
    testsupport::ProcessResult r = testsupport::run_process(
        {"sh", "-c", "ulimit -f 20 && exec \"$0\" ../archive.pak", program()}, scratch / "out");
    EXPECT_EQ(r.exit_status, 255);
    EXPECT_EQ(r.standard_error, "Could not write big.txt (File too large)\n");
    const Tree tree = testsupport::snapshot(scratch / "out");
    EXPECT_EQ(tree.at("small.txt"), "s");
    EXPECT_EQ(tree.count("later.txt"), 0u);
}

// A disk that fills while many entries are in flight: the first entry in table order whose
// write failed is the one reported, every entry before it is whole, nothing after it remains.
TEST(Walk, FullDiskReportsTheFirstFailedEntryInTableOrder) {
    if (windows_target()) GTEST_SKIP() << "a small file system is mounted with Linux calls";
    testsupport::ScratchDir scratch;
    const std::string disk = scratch / "disk";
    testsupport::make_dirs(disk);
    if (::mount("tmpfs", disk.c_str(), "tmpfs", 0, "size=4m") != 0)
        GTEST_SKIP() << "cannot mount a small tmpfs here (FullDeviceAtEntry20 covers /dev/full)";
    std::vector<PakEntry> entries;
    const auto name_of = [](int i) { return "d" + std::to_string(i % 7) + "/f" + std::to_string(i); };
    for (int i = 0; i < 120; ++i) {
        const std::string name = name_of(i);
        entries.push_back(i % 2 ? compressed_entry(name, text(100000, name)) : stored_entry(name, text(100000, name)));
    }
    testsupport::write_file(scratch / "archive.pak", build_pak(entries));
    for (const char* jobs : {"1", "8", "8", "8"}) {
        testsupport::ProcessResult r = testsupport::run_process({program(), "../archive.pak"}, disk, with_jobs(jobs));
        const Tree tree = testsupport::snapshot(disk);
        EXPECT_EQ(r.exit_status, 255) << jobs << " jobs";
        const std::string prefix = "Could not write d";
        const std::size_t at = r.standard_error.find("/f");
        ASSERT_EQ(r.standard_error.rfind(prefix, 0), 0u) << r.standard_error;
        ASSERT_NE(at, std::string::npos);
        const int failed = std::stoi(r.standard_error.substr(at + 2));
        EXPECT_EQ(r.standard_error, "Could not write " + name_of(failed) + " (No space left on device)\n");
        for (int i = 0; i < 120; ++i) {
            const std::string name = name_of(i);
            if (i < failed) {
                EXPECT_TRUE(tree.count(name) && tree.at(name) == text(100000, name)) << name << ", " << jobs << " jobs";
            } else if (i > failed) {
                EXPECT_EQ(tree.count(name), 0u) << name << " after " << failed << ", " << jobs << " jobs";
            }
        }
        for (const auto& [path, contents] : tree) {
            if (contents != "<dir>") continue;
            bool used = false;
            for (int i = 0; i <= failed; ++i) used = used || path == "d" + std::to_string(i % 7);
            EXPECT_TRUE(used) << path << " was made for an entry after " << failed;
        }
        for (const auto& [path, contents] : tree) ::unlink((disk + "/" + path).c_str());
        for (int i = 0; i < 7; ++i) ::rmdir((disk + "/d" + std::to_string(i)).c_str());
    }
    ::umount2(disk.c_str(), MNT_DETACH);
}

// A disk that fills up gives exactly the one-at-a-time outcome with eight workers: the entry
// that fails is written again alone once every earlier one has retired and every later one in
// flight is undone. Each row is a set of entry sizes on a tmpfs of the given size.
struct FullDisk {
    const char* name;
    const char* size;
    std::vector<std::size_t> sizes;
    bool compressed = false;
    int directories = 0;  // entries spread over this many directories, or none
    std::size_t existing = 0;  // when not 0, every path holds this many bytes before the run
};

void PrintTo(const FullDisk& c, std::ostream* os) { *os << c.name; }

class FullDiskOneAtATimeOrEight : public ::testing::TestWithParam<FullDisk> {};

TEST_P(FullDiskOneAtATimeOrEight, SameTreeMessagesAndStatus) {
    if (windows_target()) GTEST_SKIP() << "a small file system is mounted with Linux calls";
    const FullDisk& c = GetParam();
    std::vector<PakEntry> entries;
    for (std::size_t i = 0; i < c.sizes.size(); ++i) {
        const std::string name =
            (c.directories ? "d" + std::to_string(i % c.directories) + "/" : "") + "e" + std::to_string(i) + ".bin";
        entries.push_back(c.compressed ? compressed_entry(name, text(c.sizes[i], name)) : stored_entry(name, text(c.sizes[i], name)));
    }
    const std::string archive = build_pak(entries);
    auto on_small_disk = [&](const char* jobs, bool& mounted) {
        testsupport::ConfinedRun confined;
        confined.put_archive(archive);
        mounted = ::mount("tmpfs", confined.work().c_str(), "tmpfs", 0, (std::string("size=") + c.size).c_str()) == 0;
        if (!mounted) return Outcome{};
        for (std::size_t i = 0; c.existing && i < entries.size(); ++i) {
            const std::string name(entries[i].name.begin(), entries[i].name.end());
            if (c.directories) testsupport::make_dirs(confined.work() + "/" + name.substr(0, name.find('/')));
            testsupport::write_file(confined.work() + "/" + name, std::string(c.existing, 'o'));
        }
        Outcome r = confined.run(testsupport::program_command(program(), {testsupport::ConfinedRun::archive_argument}),
                                 with_jobs(jobs));
        ::umount2(confined.work().c_str(), MNT_DETACH);
        return r;
    };
    bool mounted = false;
    const Outcome one = on_small_disk("1", mounted);
    if (!mounted) GTEST_SKIP() << "cannot mount a small tmpfs here";
    EXPECT_EQ(one.exit_status, 255);
    EXPECT_NE(one.standard_error.find("(No space left on device)"), std::string::npos) << one.standard_error;
    for (int round = 0; round < 3; ++round) {
        const Outcome eight = on_small_disk("8", mounted);
        EXPECT_EQ(eight.exit_status, one.exit_status);
        EXPECT_EQ(eight.standard_error, one.standard_error);
        EXPECT_TRUE(eight.work == one.work) << "the trees differ";
        EXPECT_EQ(eight.outside, one.outside);
    }
}

INSTANTIATE_TEST_SUITE_P(Rows, FullDiskOneAtATimeOrEight, ::testing::Values(
    FullDisk{"EightOf400KB", "2m", std::vector<std::size_t>(8, 400000)},
    FullDisk{"EightOf400KBCompressed", "2m", std::vector<std::size_t>(8, 400000), true},
    FullDisk{"FallingSizes", "2m", {900000, 700000, 500000, 300000, 200000, 100000}},
    FullDisk{"FirstEntryLargerThanTheDisk", "1m", {1500000, 1000, 1000, 1000}, true},
    FullDisk{"ManySmallInDirectories", "1m", std::vector<std::size_t>(60, 30000), false, 5},
    // Over files that are there: the entries are made ahead in temporary files on the same disk.
    FullDisk{"OverExistingFilesMadeAhead", "16m", std::vector<std::size_t>(8, 3 << 20), true, 2, 1500000}),
    [](const auto& info) { return std::string(info.param.name); });

// Under UTF-8 the last byte of 画 (0x8F) once counted as a Shift_JIS lead byte and swallowed
// the slash after it; under Shift_JIS the 0x5C of ソ must stay part of the character.
TEST(Cli, DoubleByteCharactersFollowTheLocale) {
    if (windows_target()) GTEST_SKIP() << "Linux locales only; windows_cli_test covers the code pages";
    std::string archive = build_pak({stored_entry("画像/x.bin", "1"), stored_entry("ソ/y.bin", "2")});
    Outcome utf8 = extract(archive);
    EXPECT_EQ(utf8.exit_status, 0);
    EXPECT_EQ(utf8.work, (Tree{{"画像", "<dir>"}, {"画像/x.bin", "1"}, {"ソ", "<dir>"}, {"ソ/y.bin", "2"}}));

    if (!locale_installed("ja_JP.SJIS"))
        GTEST_SKIP() << "locale ja_JP.SJIS is not installed (scripts/locales makes it)";
    Outcome sjis = extract(archive, {}, {"LC_ALL=ja_JP.SJIS"});
    EXPECT_EQ(sjis.exit_status, 0);
    EXPECT_EQ(sjis.standard_error, "");
    EXPECT_EQ(sjis.work, (Tree{{"\x89\xE6\x91\x9C", "<dir>"}, {"\x89\xE6\x91\x9C/x.bin", "1"},
                               {"\x83\x5C", "<dir>"}, {"\x83\x5C/y.bin", "2"}}));
}

TEST(Cli, BundledSampleExtracts) {
    const char* sample = TOLVANE_SAMPLE_PATH;
    Tree expected;
    for (const testsupport::SampleFile& f : testsupport::sample_files()) {
        std::string path = f.name;
        for (char& c : path)
            if (c == '\\') c = '/';
        for (std::size_t i = path.find('/'); i != std::string::npos; i = path.find('/', i + 1))
            expected[path.substr(0, i)] = "<dir>";
        expected[path] = f.contents;
    }
    if (!names_survive(expected)) GTEST_SKIP() << needs_code_page_932;
    Outcome r = extract(testsupport::read_file(sample));
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_EQ(r.standard_error, "");
    EXPECT_EQ(r.work, expected);
}

// Payloads beyond 2 GiB and archives beyond 4 GiB, in a sparse file.
TEST(Cli, LargeOffsetsInASparseArchive) {
    testsupport::ScratchDir scratch;
    const std::uint64_t high = 0xFFFFFFF0ull;
    PakEntry a = at(stored_entry("at2g.txt", "two"), 0x80000000u);
    PakEntry b = at(stored_entry("at4g.txt", "four"), static_cast<std::uint32_t>(high));
    std::string directory = testsupport::build_directory({a, b});
    const std::uint64_t table_at = 0x100000100ull;  // past 4 GiB
    {
        int fd = ::open((scratch / "big.pak").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ASSERT_GE(fd, 0);
        if (ftruncate(fd, static_cast<off_t>(table_at)) != 0) {
            ::close(fd);
            GTEST_SKIP() << "this file system cannot hold a sparse 4 GiB file";
        }
        ASSERT_EQ(pwrite(fd, "two", 3, 0x80000000), 3);
        ASSERT_EQ(pwrite(fd, "four", 4, static_cast<off_t>(high)), 4);
        ASSERT_EQ(pwrite(fd, directory.data(), directory.size(), static_cast<off_t>(table_at)),
                  static_cast<ssize_t>(directory.size()));
        ::close(fd);
    }
    testsupport::make_dirs(scratch / "out");
    testsupport::ProcessResult r =
        testsupport::run_process(testsupport::program_command(program(), {"../big.pak"}), scratch / "out");
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_EQ(r.standard_error, "");
    EXPECT_EQ(testsupport::snapshot(scratch / "out"), (Tree{{"at2g.txt", "two"}, {"at4g.txt", "four"}}));
}

}  // namespace
