// The extractor as a black box: each case runs the program in a fresh directory and checks its
// exit status, its standard error and the whole tree it leaves, including that nothing appeared
// outside the directory it ran in.
//
// TOLVANE_PROGRAM names the program; TOLVANE_RUNNER, when set, is a command that runs it (an
// emulator, say). TOLVANE_TARGET=windows says that the program is the Windows build, run under
// Wine in the ANSI code page TOLVANE_ANSI_CODE_PAGE: see "What the Windows build sees" below.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <clocale>
#include <cstdlib>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "confined.h"
#include "data.h"
#include "pak_writer.h"
#include "sample.h"
#include "scratch.h"

namespace {

using testsupport::build_pak;
using testsupport::compressed_entry;
using Outcome = testsupport::RunOutcome;
using testsupport::PakEntry;
using testsupport::stored_by_unpacked_size;
using testsupport::stored_entry;
using testsupport::text;
using testsupport::Tree;
using testsupport::utf16;

std::string program() {
    const char* p = std::getenv("TOLVANE_PROGRAM");
    return p ? p : "tolvane";
}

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

PakEntry at(PakEntry e, std::uint32_t offset) {
    e.data_offset = offset;
    return e;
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

// A stored entry named like the archive itself truncates it before anything is copied from it,
// so its payload is read first; the entries after it find the archive cut short.
TEST(Cli, EntryNamedLikeTheArchiveKeepsItsBytes) {
    const std::string archive = build_pak({stored_entry("self.pak", "replaced"), stored_entry("after.txt", "a")});
    Outcome r = run({"self.pak"}, nullptr, [&](const std::string& work) {
        testsupport::write_file(work + "/self.pak", archive);
    });
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(r.standard_error, "Skipped after.txt: could not read its data (the archive ended early)\n");
    EXPECT_EQ(r.work, (Tree{{"self.pak", "replaced"}}));
}

// The same with a compressed entry, read ahead of the walk: the entries after it are read only
// after it is written, from the file as it is then. Here the next payload's bytes come from the
// written text, do not inflate, and are written as they are.
TEST(Cli, CompressedEntryNamedLikeTheArchiveStopsReadingAhead) {
    const std::string written = text(6000, "self");
    PakEntry self = compressed_entry("self.pak", written);
    PakEntry after = compressed_entry("after.txt", text(2000, "after"));
    const std::string archive = build_pak({self, after});
    const std::string expected = written.substr(self.payload.size(), after.payload.size());
    Outcome r = run({"self.pak"}, nullptr, [&](const std::string& work) {
        testsupport::write_file(work + "/self.pak", archive);
    });
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_EQ(r.standard_error, "");
    EXPECT_EQ(r.work, (Tree{{"self.pak", written}, {"after.txt", expected}}));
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
