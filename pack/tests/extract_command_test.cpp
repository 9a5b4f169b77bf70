// tolvane-pack extract as a black box: the same core as tolvane, with an output directory,
// patterns, --keep, -v and the refusal to write through symbolic links.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <regex>
#include <string>
#include <tuple>
#include <vector>

#include "locale_guard.h"
#include "pak_writer.h"
#include "programs.h"
#include "scratch.h"
#include "version.h"

namespace {

using testsupport::build_pak;
using testsupport::compressed_entry;
using testsupport::at;
using testsupport::ScratchDir;
using testsupport::stored_by_unpacked_size;
using testsupport::stored_entry;
using testsupport::with_directories;
using Outcome = testsupport::ProgramOutcome;
using Tree = testsupport::Tree;

using testsupport::pack;

// Runs the reference program with the archive as its single argument. No output directory is
// passed, so files land in the working directory, and a relative archive path is resolved from
// there too, which is why the caller passes "../a.pak".
Outcome tolvane(const std::string& archive, const std::string& directory) {
    return testsupport::run_program(testsupport::tolvane_program(), {archive}, directory);
}

// tolvane's lines as tolvane-pack says them: after the program's name.
std::string said(const std::string& lines) {
    std::string out;
    std::size_t start = 0;
    for (std::size_t end; (end = lines.find('\n', start)) != std::string::npos; start = end + 1)
        out += "tolvane-pack: " + lines.substr(start, end + 1 - start);
    return out;
}

// Shared by several tests. The names mix both separators, put database.txt beside the directory
// data so that a plain prefix match would show, and include a name outside ASCII. Because of
// ../escape.txt, extracting everything ends with status 1, while a choice of entries that leaves
// it out can end with 0.
const std::string game = build_pak({
    stored_entry("readme.txt", "read me"),
    compressed_entry("data\\bg\\title.bmp", std::string(3000, 'b')),
    stored_entry("data/bg/menu.bmp", "menu"),
    stored_entry("data/script/start.txt", "start"),
    stored_entry("database.txt", "db"),
    stored_entry("データ/タイトル.txt", "title"),
    stored_entry("../escape.txt", "no"),
});

const Tree game_tree = with_directories({
    {"readme.txt", "read me"},
    {"data/bg/title.bmp", std::string(3000, 'b')},
    {"data/bg/menu.bmp", "menu"},
    {"data/script/start.txt", "start"},
    {"database.txt", "db"},
    {"データ/タイトル.txt", "title"},
});

// A compressed entry whose stream does not inflate: its check value is damaged.
testsupport::PakEntry not_inflating(std::string_view name, std::string_view contents) {
    testsupport::PakEntry entry = compressed_entry(name, contents);
    // XOR with a nonzero value changes the byte whatever it was, so the damage never depends on
    // the contents: 0x00 becomes 0x55 and 0x55 becomes 0x00. Only the last byte is touched, so
    // everything before it still decodes and the failure shows at the very end of the stream.
    entry.payload.back() = static_cast<char>(entry.payload.back() ^ 0x55);
    return entry;
}

// The same archives give tolvane's tree and tolvane's messages, after the program's name. The
// statuses differ: tolvane-pack
// says 1 for every entry not written as it is, also for those tolvane skips or writes as stored
// in silence, and for tolvane's fatal -1; and it warns about an entry written as stored.
TEST(Extract, WritesWhatTolvaneWritesAndSaysWhatItSays) {
    struct Row {
        const char* label;
        std::string archive;
        int tolvane_status;
        int pack_status;
        std::string also_said;  // by tolvane-pack alone, after tolvane's messages
    };
    std::string long_name(5000, 'n');
    for (const Row& row : std::vector<Row>{
             {"Game", game, 0, 1, ""},
             {"Intact", build_pak({stored_entry("a.txt", "a"), compressed_entry("b.txt", std::string(500, 'b'))}), 0, 0, ""},
             {"OutsideOnly", build_pak({stored_entry("..\\up.txt", "up"), stored_entry("a.txt", "a")}), 0, 1, ""},
             {"NotInflating", build_pak({not_inflating("bad.txt", std::string(800, 'x')), stored_entry("a.txt", "a")}), 0, 1,
              "tolvane-pack: bad.txt: its compressed data does not inflate; written as stored\n"},
             {"NameTooLong", build_pak({stored_entry(long_name, "x"), stored_entry("after.txt", "a")}), 1, 1, ""},
             {"Damaged", "not an archive", 255, 1, ""},
             {"Clash", build_pak({stored_entry("f", "1"), stored_entry("f/g", "2"), stored_entry("h", "3")}), 255, 1, ""},
         }) {
        ScratchDir scratch;
        testsupport::write_file(scratch / "a.pak", row.archive);
        testsupport::make_dirs(scratch / "by-tolvane");
        testsupport::make_dirs(scratch / "by-pack");
        Outcome expected = tolvane("../a.pak", scratch / "by-tolvane");
        Outcome r = pack({"extract", "../a.pak"}, scratch / "by-pack");
        EXPECT_EQ(expected.exit_status, row.tolvane_status) << row.label;
        EXPECT_EQ(r.exit_status, row.pack_status) << row.label;
        EXPECT_EQ(r.err, said(expected.err) + row.also_said) << row.label;
        EXPECT_EQ(r.out, "") << row.label;
        EXPECT_EQ(testsupport::snapshot(scratch / "by-pack"), testsupport::snapshot(scratch / "by-tolvane"))
            << row.label;
    }
}

TEST(Extract, IntoADirectoryMadeForIt) {
    ScratchDir scratch;
    testsupport::write_file(scratch / "a.pak", game);
    Outcome r = pack({"extract", "-C", "out", "a.pak"}, scratch.path());
    EXPECT_EQ(r.exit_status, 1) << r.err;
    // The directory the entry would leave is the one named.
    EXPECT_EQ(r.err, "tolvane-pack: Skipped ../escape.txt: it would be written outside out\n");
    EXPECT_EQ(testsupport::snapshot(scratch / "out"), game_tree);
    EXPECT_FALSE(testsupport::snapshot(scratch.path()).count("escape.txt"));

    Outcome joined = pack({"extract", "a.pak", "-Cother", "readme.txt"}, scratch.path());
    EXPECT_EQ(joined.exit_status, 0) << joined.err;
    EXPECT_EQ(testsupport::snapshot(scratch / "other"), (Tree{{"readme.txt", "read me"}}));

    // Every level of DIR is made, but only for an archive whose directory reads.
    Outcome deep = pack({"extract", "-C", "a/b/c", "a.pak", "readme.txt"}, scratch.path());
    EXPECT_EQ(deep.exit_status, 0) << deep.err;
    EXPECT_EQ(testsupport::snapshot(scratch / "a"), with_directories({{"b/c/readme.txt", "read me"}}));
    testsupport::write_file(scratch / "damaged.pak", "short");
    Outcome damaged = pack({"extract", "-C", "x/y/z", "damaged.pak"}, scratch.path());
    EXPECT_EQ(damaged.exit_status, 1);
    EXPECT_EQ(damaged.err, "tolvane-pack: damaged.pak: damaged archive: shorter than its 8-byte trailer\n");
    EXPECT_FALSE(testsupport::snapshot(scratch.path()).count("x"));

    // A file where a level should be is reported by the open of DIR, as before.
    testsupport::write_file(scratch / "file", "");
    Outcome blocked = pack({"extract", "-C", "file/dir", "a.pak"}, scratch.path());
    EXPECT_EQ(blocked.exit_status, 1);
    EXPECT_EQ(blocked.err, "tolvane-pack: Could not open file/dir (Not a directory)\n");
}

TEST(Extract, PatternsChooseEntries) {
    struct Row {
        std::vector<std::string> patterns;
        std::vector<std::string> files;
        std::string err;
    };
    for (const Row& row : std::vector<Row>{
             // A directory takes everything below it, whichever separator either side uses.
             {{"data"}, {"data/bg/title.bmp", "data/bg/menu.bmp", "data/script/start.txt"}, ""},
             {{"data\\bg"}, {"data/bg/title.bmp", "data/bg/menu.bmp"}, ""},
             {{"data/bg/"}, {"data/bg/title.bmp", "data/bg/menu.bmp"}, ""},
             // "*" crosses separators, "?" does not.
             {{"*.bmp"}, {"data/bg/title.bmp", "data/bg/menu.bmp"}, ""},
             {{"data?bg"}, {}, "tolvane-pack: no entry matches data?bg\n"},
             {{"data/?" "?/m*"}, {"data/bg/menu.bmp"}, ""},
             {{"データ"}, {"データ/タイトル.txt"}, ""},
             {{"readme.txt", "database*"}, {"readme.txt", "database.txt"}, ""},
             // Not a prefix of components: "data" does not take "database.txt".
             {{"dat"}, {}, "tolvane-pack: no entry matches dat\n"},
             {{"readme.txt", "missing/*"}, {"readme.txt"}, "tolvane-pack: no entry matches missing/*\n"},
             // Skipped entries are still chosen first, and then skipped as tolvane skips them.
             {{"../*"}, {}, "tolvane-pack: Skipped ../escape.txt: it would be written outside out\n"},
             // Sets, as in create's patterns.
             {{"data/bg/[m-z]*"}, {"data/bg/title.bmp", "data/bg/menu.bmp"}, ""},
             {{"data/bg/[!m]*"}, {"data/bg/title.bmp"}, ""},
             {{"[rd]*.txt"}, {"readme.txt", "data/script/start.txt", "database.txt"}, ""},
             // A leading "./", and the extraction root named before the entry's name.
             {{"./readme.txt"}, {"readme.txt"}, ""},
             {{"out/data/bg"}, {"data/bg/title.bmp", "data/bg/menu.bmp"}, ""},
             {{"./out/./readme.txt"}, {"readme.txt"}, ""},
             {{"outdata"}, {}, "tolvane-pack: no entry matches outdata\n"},
             // Linux tells cases apart.
             {{"README.TXT"}, {}, "tolvane-pack: no entry matches README.TXT\n"},
         }) {
        ScratchDir scratch;
        testsupport::write_file(scratch / "a.pak", game);
        std::vector<std::string> args = {"extract", "-C", "out", "a.pak"};
        args.insert(args.end(), row.patterns.begin(), row.patterns.end());
        Outcome r = pack(args, scratch.path());
        Tree expected;
        for (const std::string& file : row.files) expected[file] = game_tree.at(file);
        const std::string label = ::testing::PrintToString(row.patterns);
        EXPECT_EQ(r.exit_status, row.err.empty() ? 0 : 1) << label;
        EXPECT_EQ(r.err, row.err) << label;
        EXPECT_EQ(testsupport::snapshot(scratch / "out"), with_directories(expected)) << label;
    }
}

TEST(Extract, KeepLeavesExistingFilesAndNamesThemOnce) {
    ScratchDir scratch;
    testsupport::write_file(scratch / "a.pak", build_pak({
        stored_entry("old.txt", "new contents"),
        stored_entry("d/old.txt", "new contents"),
        stored_entry("fresh.txt", "first"),
        stored_entry("fresh.txt", "second"),  // written by this run: replaced as usual
    }));
    testsupport::make_dirs(scratch / "out/d");
    testsupport::write_file(scratch / "out/old.txt", "mine");
    testsupport::write_file(scratch / "out/d/old.txt", "mine too");
    Outcome r = pack({"extract", "--keep", "-C", "out", "a.pak"}, scratch.path());
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_EQ(r.err, "tolvane-pack: left 2 existing files as they were:\n  out/old.txt\n  out/d/old.txt\n");
    EXPECT_EQ(testsupport::snapshot(scratch / "out"),
              (Tree{{"d", "<dir>"}, {"d/old.txt", "mine too"}, {"old.txt", "mine"}, {"fresh.txt", "second"}}));

    Outcome again = pack({"extract", "--keep", "-C", "out", "a.pak", "fresh.txt"}, scratch.path());
    EXPECT_EQ(again.exit_status, 0);
    EXPECT_EQ(again.err, "tolvane-pack: left 1 existing file as it was:\n  out/fresh.txt\n");

    // Files left alone before a fatal error are named too.
    testsupport::write_file(scratch / "fatal.pak", build_pak({stored_entry("old.txt", "new"), stored_entry("f", "f"),
                                                              stored_entry("f/g", "g"), stored_entry("h", "h")}));
    Outcome fatal = pack({"extract", "--keep", "-C", "out", "fatal.pak", "old.txt", "f", "nothing"}, scratch.path());
    EXPECT_EQ(fatal.exit_status, 1);
    EXPECT_EQ(fatal.err,
              "tolvane-pack: Could not open f/g (Not a directory)\n"
              "tolvane-pack: left 1 existing file as it was:\n  out/old.txt\n");

    Outcome without = pack({"extract", "-C", "out", "a.pak", "old.txt"}, scratch.path());
    EXPECT_EQ(without.exit_status, 0);
    EXPECT_EQ(testsupport::read_file(scratch / "out/old.txt"), "new contents");
}

// More than ten files left alone are counted in one line; -v names them all. Two entries of
// one name leave one file alone, counted once.
TEST(Extract, KeepCountsManyFilesInOneLine) {
    struct Row {
        int files;
        bool duplicate;
        bool verbose;
        bool listed;
    };
    for (const Row& row : std::vector<Row>{
             {10, true, false, true},
             {11, false, false, false},
             {11, true, true, true},
         }) {
        const std::string label = std::to_string(row.files) + (row.duplicate ? " +dup" : "") + (row.verbose ? " -v" : "");
        ScratchDir scratch;
        testsupport::make_dirs(scratch / "out");
        std::vector<testsupport::PakEntry> entries;
        std::string names;
        for (int i = 0; i < row.files; ++i) {
            const std::string name = "f" + std::to_string(10 + i) + ".txt";
            entries.push_back(stored_entry(name, "new"));
            testsupport::write_file(scratch / ("out/" + name), "mine");
            names += "\n  out/" + name;
        }
        if (row.duplicate) entries.push_back(stored_entry("f10.txt", "newer"));
        entries.push_back(stored_entry("fresh.txt", "fresh"));
        testsupport::write_file(scratch / "a.pak", build_pak(entries));
        std::vector<std::string> args{"extract", "--keep", "-C", "out", "a.pak"};
        if (row.verbose) args.push_back("-v");
        Outcome r = pack(args, scratch.path());
        EXPECT_EQ(r.exit_status, 0) << label;
        EXPECT_EQ(r.out, row.verbose ? "out/fresh.txt\n" : "") << label;
        const std::string count = "tolvane-pack: left " + std::to_string(row.files) + " existing files as they were";
        EXPECT_EQ(r.err, row.listed ? count + ":" + names + "\n" : count + "; -v lists them\n") << label;
        EXPECT_EQ(testsupport::read_file(scratch / "out/f10.txt"), "mine") << label;
        EXPECT_EQ(testsupport::read_file(scratch / "out/fresh.txt"), "fresh") << label;
    }
}

// Whether this run wrote a file is a matter of the file, not of how its name is spelt: into an
// empty directory, --keep leaves nothing "as it was", and the later entry wins as it does
// without --keep.
TEST(Extract, KeepKnowsAFileThisRunWroteUnderAnySpelling) {
    // Each pair leads to one file through a different difference: a leading "./", a doubled
    // separator, a "." component, and a backslash against a slash.
    const std::vector<std::pair<std::string, std::string>> spellings = {
        {"a.txt", "./a.txt"}, {"a/b", "a//b"}, {"a/b", "a/./b"}, {"a\\b", "a/b"}};
    for (const auto& [first, second] : spellings) {
        ScratchDir scratch;
        testsupport::write_file(scratch / "a.pak", build_pak({stored_entry(first, "first"), stored_entry(second, "second")}));
        Outcome kept = pack({"extract", "--keep", "-C", "kept", "a.pak"}, scratch.path());
        // The run without --keep serves as the expectation. Into an empty directory the option has
        // nothing to protect, so status, messages and tree must all be the same.
        Outcome plain = pack({"extract", "-C", "plain", "a.pak"}, scratch.path());
        const std::string label = first + " then " + second;
        EXPECT_EQ(kept.exit_status, plain.exit_status) << label;
        EXPECT_EQ(kept.err, plain.err) << label;
        EXPECT_EQ(testsupport::snapshot(scratch / "kept"), testsupport::snapshot(scratch / "plain")) << label;
        // Checked on the plain run alone, but it covers both, since the two error texts have just
        // been compared. It keeps the comparison from passing with a notice in each.
        EXPECT_EQ(plain.err.find("left"), std::string::npos) << label;
    }
}

TEST(Extract, VerboseNamesEachFileAsWritten) {
    ScratchDir scratch;
    testsupport::write_file(scratch / "a.pak", game);
    Outcome r = pack({"extract", "-v", "-C", "out", "a.pak", "data", "readme.txt"}, scratch.path());
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_EQ(r.out, "out/readme.txt\nout/data/bg/title.bmp\nout/data/bg/menu.bmp\nout/data/script/start.txt\n");
    EXPECT_EQ(r.err, "");
    // Without -C, as they are below the current directory.
    Outcome here = pack({"extract", "-v", "../a.pak", "data/bg"}, scratch / "out");
    EXPECT_EQ(here.exit_status, 0);
    EXPECT_EQ(here.out, "data/bg/title.bmp\ndata/bg/menu.bmp\n");
}

// With standard error a terminal the progress line may be drawn (a run of over a second); what
// the run writes and says is the same, once the line's drawings are taken out.
TEST(Extract, ATerminalOnStandardErrorChangesNothingElse) {
    const std::string python = TOLVANE_PYTHON;
    if (python.empty()) GTEST_SKIP() << "no python3 was found to give the program a terminal";
    // Runs the command with a terminal as its standard error; prints the status, then what
    // reached the terminal without the line's drawings ("\r...\r").
    const std::string on_terminal =
        "import os, pty, re, subprocess, sys, threading, tty\n"
        "master, slave = pty.openpty()\n"
        "tty.setraw(slave)\n"
        "seen = bytearray()\n"
        "def read():\n"
        "    while True:\n"
        "        try: data = os.read(master, 65536)\n"
        "        except OSError: return\n"
        "        if not data: return\n"
        "        seen.extend(data)\n"
        "reader = threading.Thread(target=read); reader.start()\n"
        "status = subprocess.run(sys.argv[1:], stderr=slave).returncode\n"
        "os.close(slave); reader.join(5)\n"
        "sys.stderr.write('%d\\n' % status + re.sub(r'\\r[^\\r]*\\r', '', seen.decode()))\n";
    ScratchDir scratch;
    testsupport::write_file(scratch / "a.pak", game);
    testsupport::write_file(scratch / "on_terminal.py", on_terminal);
    Outcome r = testsupport::run_collecting_output(
        {python, "on_terminal.py", testsupport::pack_program(), "extract", "-v", "-C", "out", "a.pak", "data", "*.txt"},
        scratch.path(), {"LC_ALL=C.UTF-8"});
    EXPECT_EQ(r.out, "out/readme.txt\nout/data/bg/title.bmp\nout/data/bg/menu.bmp\nout/data/script/start.txt\n"
                     "out/database.txt\nout/データ/タイトル.txt\n");
    EXPECT_EQ(r.err, "1\ntolvane-pack: Skipped ../escape.txt: it would be written outside out\n");
    EXPECT_EQ(testsupport::snapshot(scratch / "out"), game_tree);
}

TEST(Extract, SymbolicLinksInTheWayAreRefusedUnlessFollowed) {
    const std::string archive =
        build_pak({stored_entry("linkdir/new.txt", "through the directory"), stored_entry("linkfile", "over the target"),
                   stored_entry("plain.txt", "plain")});
    for (bool follow : {false, true}) {
        ScratchDir scratch;
        testsupport::write_file(scratch / "a.pak", archive);
        testsupport::make_dirs(scratch / "elsewhere");
        testsupport::make_dirs(scratch / "out");
        testsupport::write_file(scratch / "target.txt", "target");
        ASSERT_EQ(::symlink("../elsewhere", (scratch / "out/linkdir").c_str()), 0);
        ASSERT_EQ(::symlink("../target.txt", (scratch / "out/linkfile").c_str()), 0);
        std::vector<std::string> args = {"extract", "-C", "out", "a.pak"};
        if (follow) args.push_back("--follow-links");
        Outcome r = pack(args, scratch.path());
        if (follow) {
            EXPECT_EQ(r.exit_status, 0);
            EXPECT_EQ(r.err, "");
            EXPECT_EQ(testsupport::read_file(scratch / "elsewhere/new.txt"), "through the directory");
            EXPECT_EQ(testsupport::read_file(scratch / "target.txt"), "over the target");
        } else {
            EXPECT_EQ(r.exit_status, 1);
            EXPECT_EQ(r.err,
                      "tolvane-pack: Skipped linkdir/new.txt: the symbolic link linkdir is in the way\n"
                      "tolvane-pack: Skipped linkfile: the symbolic link linkfile is in the way\n");
            EXPECT_EQ(testsupport::snapshot(scratch / "elsewhere"), Tree{});
            EXPECT_EQ(testsupport::read_file(scratch / "target.txt"), "target");
        }
        EXPECT_EQ(testsupport::read_file(scratch / "out/plain.txt"), "plain");
    }
}

// Under Latin-1 an accented letter is one byte, and a katakana has no byte at all: two
// katakana names become one file, and the later entry wins.
TEST(Extract, NamesTheLocaleCannotHoldAreWarnedAbout) {
    USE_LOCALE("en_US.ISO-8859-1");
    ScratchDir scratch;
    testsupport::write_file(scratch / "a.pak",
                            build_pak({stored_entry("caf\xC3\xA9.txt", "cafe"), stored_entry("ソ.txt", "so"),
                                       stored_entry("ア.txt", "a")}));
    Outcome r = pack({"extract", "-C", "out", "a.pak"}, scratch.path(), "en_US.ISO-8859-1");
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(r.err, said("Renamed +.txt: characters this system's encoding cannot hold became \"+\"\n"
                          "Renamed +.txt: characters this system's encoding cannot hold became \"+\"\n"
                          "Replaced +.txt (\"\\u30BD.txt\") with +.txt (\"\\u30A2.txt\"): both names lead to the same "
                          "file\n"));
    EXPECT_EQ(testsupport::snapshot(scratch / "out"), (Tree{{"caf\xE9.txt", "cafe"}, {"+.txt", "a"}}));
}

// tolvane-pack with its standard output a pipe, read by cat into a file.
Outcome pack_through_pipe(const std::vector<std::string>& args, const std::string& directory) {
    // A directory apart from the one the program runs in, so the status and output files do not
    // appear when a test takes a snapshot of its own scratch directory.
    ScratchDir capture;
    std::vector<std::string> argv = {"/bin/sh", "-c",
                                     "{ \"$0\" \"$@\"; echo $? >\"$CAPTURED/status\"; } | cat >\"$CAPTURED/out\"",
                                     testsupport::pack_program()};
    argv.insert(argv.end(), args.begin(), args.end());
    // The shell receives the program as $0 and its arguments as "$@", so no argument is parsed
    // again by the shell. A pipeline's status is that of its last command, here cat, which is why
    // the program's own is written to a file. Standard error bypasses the pipe.
    testsupport::ProcessResult r =
        testsupport::run_process(argv, directory, {"LC_ALL=C.UTF-8", "CAPTURED=" + capture.path()});
    return {std::stoi(testsupport::read_file(capture / "status")), testsupport::read_file(capture / "out"),
            r.standard_error};
}

// Bytes a text mode would change: CR LF, a lone LF, ^Z, NUL and high bytes.
std::string binary_bytes(std::size_t size) {
    std::string bytes;
    // The length 6 is given because the literal contains a NUL, at which a plain conversion would
    // stop. The counter after each group makes the groups differ, so lost or reordered pieces show
    // up in a comparison.
    for (std::size_t i = 0; bytes.size() < size; ++i) bytes += std::string("\r\n\x1A\n\0\xFF", 6) + std::to_string(i);
    // The loop stops only after reaching or passing size, so the last group is cut to make the
    // length exact.
    bytes.resize(size);
    return bytes;
}

TEST(ExtractToStdout, WritesTheChosenEntriesBytesAndNothingElse) {
    const std::string raw = binary_bytes(3000), second = binary_bytes(70000);
    const testsupport::PakEntry bad = not_inflating("bin/bad.dat", std::string(800, 'x'));
    const testsupport::PakEntry too_small = [] {
        testsupport::PakEntry entry = compressed_entry("bin/short.dat", std::string(900, 's'));
        entry.unpacked_size = 899;  // the stream gives one byte more than the entry claims
        return entry;
    }();
    ScratchDir scratch;
    testsupport::write_file(scratch / "a.pak", build_pak({
        stored_entry("bin/raw.dat", raw),
        compressed_entry("bin/packed.dat", std::string(3000, 'p')),
        bad,
        stored_entry("../up.dat", "no"),
        at(stored_entry("lost.dat", "zz"), 1u << 30),
        stored_entry("empty.dat", ""),
        stored_entry("dir/", "d"),
        at(stored_entry("gone/", "g"), 1u << 30),
        compressed_entry("bin/second.dat", second),
        too_small,
        stored_by_unpacked_size("bin/by-unpacked.dat", "u"),
    }));
    const std::string as_stored = ": its compressed data does not inflate; written as stored\n";
    const std::string warn_bad = "tolvane-pack: bin/bad.dat" + as_stored;
    const std::string warn_short = "tolvane-pack: bin/short.dat" + as_stored;
    struct Row {
        std::vector<std::string> args;
        std::string out;
        std::string err;
        int status;
    };
    for (const Row& row : std::vector<Row>{
             {{},
              raw + std::string(3000, 'p') + bad.payload + second + too_small.payload + "u",
              warn_bad +
                  said("Skipped ../up.dat: it would be written outside the current directory\n"
                       "Skipped lost.dat: its data lies outside the archive\n"
                       "Skipped dir/: it is not a file name\n"
                       "Skipped gone/: its data lies outside the archive\n") +
                  warn_short,
              1},
             {{"bin/[pr]*", "bin/second.dat"}, raw + std::string(3000, 'p') + second, "", 0},
             {{"--to-stdout", "*/second*"}, second, "", 0},
             {{"-v", "bin/raw.dat", "empty.dat"}, raw, "bin/raw.dat\nempty.dat\n", 0},
             {{"bin/bad.dat"}, bad.payload, warn_bad, 1},
             {{"../*"}, "", "tolvane-pack: Skipped ../up.dat: it would be written outside the current directory\n", 1},
             {{"bin/raw.dat", "nothing"}, raw, "tolvane-pack: no entry matches nothing\n", 1},
         }) {
        std::vector<std::string> args = {"extract", "a.pak"};
        args.insert(args.end(), row.args.begin(), row.args.end());
        if (std::find(row.args.begin(), row.args.end(), "--to-stdout") == row.args.end()) args.insert(args.begin() + 1, "-O");
        const std::string label = ::testing::PrintToString(row.args);
        Outcome r = pack_through_pipe(args, scratch.path());
        EXPECT_EQ(r.exit_status, row.status) << label;
        EXPECT_EQ(r.err, row.err) << label;
        EXPECT_TRUE(r.out == row.out) << label << ": " << r.out.size() << " bytes, not " << row.out.size();
        EXPECT_EQ(testsupport::snapshot(scratch.path()), (Tree{{"a.pak", testsupport::read_file(scratch / "a.pak")}}))
            << label;
    }
}

// To files and with -O the same damaged and hostile archives are told in the same lines with
// the same status: both speak through one set of words. Left out are what only files meet
// (links in the way, the archive itself, a path naming no file, renamed names) and what only a
// stream meets (a terminal, a refused write).
TEST(ExtractToStdout, SaysWhatAnExtractionToFilesSays) {
    std::string table_past_end = build_pak({stored_entry("a.txt", "a")});
    table_past_end[table_past_end.size() - 8] = '\x7F';  // the table's offset, past the file
    testsupport::PakEntry too_small = compressed_entry("short.txt", std::string(900, 's'));
    too_small.unpacked_size = 899;
    struct Row {
        const char* label;
        std::string archive;  // empty: no archive at all
        std::vector<std::string> patterns;
    };
    for (const Row& row : std::vector<Row>{
             {"Missing", "", {}},
             {"NotAnArchive", "not an archive", {}},
             {"Short", "short", {}},
             {"TablePastTheEnd", table_past_end, {}},
             {"Hostile",
              build_pak({stored_entry("../up.txt", "u"), stored_entry("/root.txt", "r"), stored_entry("a/../../b.txt", "b"),
                         stored_entry(std::string(5000, 'n'), "n"), at(stored_entry("far.txt", "far"), 1u << 30),
                         at(stored_entry("empty-far.txt", ""), 1u << 30), stored_entry("ok.txt", "ok")}),
              {}},
             {"NotInflating", build_pak({not_inflating("bad.txt", std::string(800, 'x')), too_small, stored_entry("a", "a")}),
              {}},
             {"Chosen", build_pak({stored_entry("../up.txt", "u"), not_inflating("bad.txt", "bbb"), stored_entry("a", "a")}),
              {"*.txt", "none*"}},
         }) {
        ScratchDir scratch;
        if (!row.archive.empty()) testsupport::write_file(scratch / "a.pak", row.archive);
        std::vector<std::string> args = {"extract", "a.pak"};
        args.insert(args.end(), row.patterns.begin(), row.patterns.end());
        std::vector<std::string> streamed_args = args;
        streamed_args.insert(streamed_args.begin() + 1, "-O");
        Outcome streamed = pack_through_pipe(streamed_args, scratch.path());
        args.insert(args.begin() + 1, {"-C", "out"});
        Outcome to_files = pack(args, scratch.path());
        EXPECT_NE(to_files.err, "") << row.label;
        // A stream has no directory to leave but the current one.
        EXPECT_EQ(streamed.err, std::regex_replace(to_files.err, std::regex("outside out\n"),
                                                   "outside the current directory\n"))
            << row.label;
        EXPECT_EQ(streamed.exit_status, to_files.exit_status) << row.label;
        EXPECT_EQ(to_files.exit_status, 1) << row.label;
    }
}

// Larger than what is held in memory: a stream that fails only at its very end (its check
// value) must not have put out any inflated bytes before the stored ones.
TEST(ExtractToStdout, LargeEntriesComeOutWholeOrAsStored) {
    std::string big;
    for (unsigned i = 0; big.size() < (12u << 20); ++i) big += "line " + std::to_string(i * 7919u % 100003u) + "\n";
    const testsupport::PakEntry good = compressed_entry("good.txt", big, 1);
    const testsupport::PakEntry bad = not_inflating("bad.txt", big);
    ScratchDir scratch;
    testsupport::write_file(scratch / "a.pak", build_pak({good, bad}));
    Outcome r = pack_through_pipe({"extract", "-O", "a.pak"}, scratch.path());
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(r.err, "tolvane-pack: bad.txt: its compressed data does not inflate; written as stored\n");
    ASSERT_EQ(r.out.size(), big.size() + bad.payload.size());
    EXPECT_TRUE(r.out.compare(0, big.size(), big) == 0);
    EXPECT_TRUE(r.out.compare(big.size(), std::string::npos, bad.payload) == 0);
}

// A full device refuses the bytes: the run stops there and says so.
TEST(ExtractToStdout, AFullStreamEndsTheRun) {
    ScratchDir scratch;
    // The last entry would bring a "Skipped" line if it were reached, so its absence from the
    // expected text proves that the run ended at the failed write.
    testsupport::write_file(scratch / "a.pak", build_pak({stored_entry("a.txt", "a"),
                                                          compressed_entry("b.txt", std::string(5000, 'b')),
                                                          stored_entry("../after.txt", "not reached")}));
    // On Linux every write to /dev/full fails for lack of space. The exec replaces the shell with
    // the program, so the status seen here is the program's own.
    testsupport::ProcessResult r = testsupport::run_process(
        {"/bin/sh", "-c", "exec \"$0\" \"$@\" >/dev/full", testsupport::pack_program(), "extract",
         "-O", "a.pak"},
        scratch.path(), {"LC_ALL=C.UTF-8"});
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(r.standard_error, "tolvane-pack: cannot write standard output (No space left on device)\n");
}

TEST(ExtractToStdout, AskForARedirectionOnATerminal) {
    const std::string python = TOLVANE_PYTHON;
    if (python.empty()) GTEST_SKIP() << "no python3 was found to give the program a terminal";
    // Runs the command with a terminal as its standard output; prints what reached it.
    const std::string on_terminal =
        "import os, pty, subprocess, sys, threading\n"
        "master, slave = pty.openpty()\n"
        "seen = bytearray()\n"
        "def read():\n"
        "    while True:\n"
        "        try: data = os.read(master, 65536)\n"
        "        except OSError: return\n"
        "        if not data: return\n"
        "        seen.extend(data)\n"
        "reader = threading.Thread(target=read); reader.start()\n"
        "status = subprocess.run(sys.argv[1:], stdout=slave).returncode\n"
        "os.close(slave); reader.join(5)\n"
        "sys.stdout.write('%d %d' % (status, len(seen)))\n";
    ScratchDir scratch;
    // One entry is small enough to be let through to a terminal and the other is not. The small
    // one has no newline, so the terminal's newline conversion cannot change the number of bytes
    // counted.
    testsupport::write_file(scratch / "a.pak", build_pak({stored_entry("small.txt", std::string(100, 's')),
                                                          compressed_entry("big.txt", std::string(20000, 'b'))}));
    testsupport::write_file(scratch / "on_terminal.py", on_terminal);
    // The middle value is the script's report, the program's status and then the number of bytes
    // that reached the terminal: "1 0" means refused before a single byte was put out. The message
    // gives the unpacked size, 20000, not the smaller compressed one.
    for (const auto& [pattern, expected, err] : std::vector<std::tuple<std::string, std::string, std::string>>{
             {"small.txt", "0 100", ""},
             {"big.txt", "1 0",
              "tolvane-pack: standard output is a terminal: up to 20000 bytes would be written to it; "
              "redirect it to a file or a pipe\n"},
         }) {
        // Only standard output is made a terminal; standard error stays as the test set it up, so
        // the refusal is read from there.
        Outcome r = testsupport::run_collecting_output(
            {python, "on_terminal.py", testsupport::pack_program(), "extract", "-O", "a.pak", pattern},
            scratch.path(), {"LC_ALL=C.UTF-8"});
        EXPECT_EQ(r.out, expected) << pattern;
        EXPECT_EQ(r.err, err) << pattern;
    }
}

TEST(ExtractToStdout, RefusesOptionsForFiles) {
    // The directory stays empty: a.pak does not exist, yet the complaint is about the options and
    // the status is 2, not the 1 of a failed extraction.
    ScratchDir scratch;
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"extract", "-O", "-C", "out", "a.pak"}, {"extract", "--keep", "-O", "a.pak"}}) {
        Outcome r = pack(args, scratch.path());
        EXPECT_EQ(r.exit_status, 2);
        EXPECT_NE(r.err.find("has no use with -O, which writes no files"), std::string::npos) << r.err;
    }
}

TEST(Version, NamesTheProgramAndItsVersion) {
    ScratchDir scratch;
    // Needs no archive. The expression below must match the entire output, so a third line or any
    // text around the two expected ones fails the test.
    Outcome r = pack({"--version"}, scratch.path());
    EXPECT_EQ(r.exit_status, 0);
    // The second line names the library that compresses and the levels it takes.
    EXPECT_TRUE(std::regex_match(r.out, std::regex("tolvane-pack " TOLVANE_VERSION "\n"
                                                   "compression: (libdeflate [0-9.]+, levels 0 to 12|"
                                                   "zlib [0-9.]+, levels 0 to 9)\n")))
        << r.out;
    EXPECT_EQ(r.err, "");
}

}  // namespace
