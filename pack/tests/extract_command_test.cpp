// tolvane-pack extract as a black box: the same core as tolvane, with an output directory,
// patterns, --keep, -v and the refusal to write through symbolic links.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "locale_guard.h"
#include "pak_writer.h"
#include "programs.h"
#include "scratch.h"

namespace {

using testsupport::build_pak;
using testsupport::compressed_entry;
using testsupport::ScratchDir;
using testsupport::stored_entry;
using testsupport::with_directories;
using Outcome = testsupport::ProgramOutcome;
using Tree = testsupport::Tree;

std::string program(const char* variable, const char* fallback) {
    const std::string given = testsupport::environment_value(variable);
    return given.empty() ? fallback : given;
}

Outcome pack(const std::vector<std::string>& args, const std::string& directory,
             const std::string& locale = "C.UTF-8") {
    std::vector<std::string> argv = {program("TOLVANE_PACK_PROGRAM", TOLVANE_PACK_BUILT)};
    argv.insert(argv.end(), args.begin(), args.end());
    return testsupport::run_collecting_output(argv, directory, {"LC_ALL=" + locale});
}

Outcome tolvane(const std::string& archive, const std::string& directory) {
    return testsupport::run_collecting_output({program("TOLVANE_PROGRAM", TOLVANE_BUILT), archive}, directory,
                                              {"LC_ALL=C.UTF-8"});
}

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

// The same archives give tolvane's tree and tolvane's messages; only the statuses differ, as
// tolvane-pack's failures are all 1.
TEST(Extract, WritesWhatTolvaneWritesAndSaysWhatItSays) {
    struct Row {
        const char* label;
        std::string archive;
        int tolvane_status;
    };
    std::string long_name(5000, 'n');
    for (const Row& row : std::vector<Row>{
             {"Game", game, 0},
             {"NameTooLong", build_pak({stored_entry(long_name, "x"), stored_entry("after.txt", "a")}), 1},
             {"Damaged", "not an archive", 255},
             {"Clash", build_pak({stored_entry("f", "1"), stored_entry("f/g", "2"), stored_entry("h", "3")}), 255},
         }) {
        ScratchDir scratch;
        testsupport::write_file(scratch / "a.pak", row.archive);
        testsupport::make_dirs(scratch / "by-tolvane");
        testsupport::make_dirs(scratch / "by-pack");
        Outcome expected = tolvane("../a.pak", scratch / "by-tolvane");
        Outcome r = pack({"extract", "../a.pak"}, scratch / "by-pack");
        EXPECT_EQ(expected.exit_status, row.tolvane_status) << row.label;
        EXPECT_EQ(r.exit_status, row.tolvane_status == 0 ? 0 : 1) << row.label;
        EXPECT_EQ(r.err, expected.err) << row.label;
        EXPECT_EQ(r.out, "") << row.label;
        EXPECT_EQ(testsupport::snapshot(scratch / "by-pack"), testsupport::snapshot(scratch / "by-tolvane"))
            << row.label;
    }
}

TEST(Extract, IntoADirectoryMadeForIt) {
    ScratchDir scratch;
    testsupport::write_file(scratch / "a.pak", game);
    Outcome r = pack({"extract", "-C", "out", "a.pak"}, scratch.path());
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(r.err, "Skipped ../escape.txt: it would be written outside the current directory\n");
    EXPECT_EQ(testsupport::snapshot(scratch / "out"), game_tree);
    EXPECT_FALSE(testsupport::snapshot(scratch.path()).count("escape.txt"));

    Outcome joined = pack({"extract", "a.pak", "-Cother", "readme.txt"}, scratch.path());
    EXPECT_EQ(joined.exit_status, 0) << joined.err;
    EXPECT_EQ(testsupport::snapshot(scratch / "other"), (Tree{{"readme.txt", "read me"}}));

    Outcome nowhere = pack({"extract", "-C", "no/such/dir", "a.pak"}, scratch.path());
    EXPECT_EQ(nowhere.exit_status, 1);
    EXPECT_EQ(nowhere.err, "Could not open no/such/dir (No such file or directory)\n");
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
             {{"../*"}, {}, "Skipped ../escape.txt: it would be written outside the current directory\n"},
         }) {
        ScratchDir scratch;
        testsupport::write_file(scratch / "a.pak", game);
        std::vector<std::string> args = {"extract", "-C", "out", "a.pak"};
        args.insert(args.end(), row.patterns.begin(), row.patterns.end());
        Outcome r = pack(args, scratch.path());
        Tree expected;
        for (const std::string& file : row.files) expected[file] = game_tree.at(file);
        const std::string label = ::testing::PrintToString(row.patterns);
        EXPECT_EQ(r.exit_status, row.err.rfind("tolvane-pack:", 0) == 0 ? 1 : 0) << label;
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
    EXPECT_EQ(r.err, "tolvane-pack: left 2 existing files as they were:\n  old.txt\n  d/old.txt\n");
    EXPECT_EQ(testsupport::snapshot(scratch / "out"),
              (Tree{{"d", "<dir>"}, {"d/old.txt", "mine too"}, {"old.txt", "mine"}, {"fresh.txt", "second"}}));

    Outcome again = pack({"extract", "--keep", "-C", "out", "a.pak", "fresh.txt"}, scratch.path());
    EXPECT_EQ(again.exit_status, 0);
    EXPECT_EQ(again.err, "tolvane-pack: left 1 existing file as it was:\n  fresh.txt\n");

    // Files left alone before a fatal error are named too.
    testsupport::write_file(scratch / "fatal.pak", build_pak({stored_entry("old.txt", "new"), stored_entry("f", "f"),
                                                              stored_entry("f/g", "g"), stored_entry("h", "h")}));
    Outcome fatal = pack({"extract", "--keep", "-C", "out", "fatal.pak", "old.txt", "f", "nothing"}, scratch.path());
    EXPECT_EQ(fatal.exit_status, 1);
    EXPECT_EQ(fatal.err,
              "Could not open f/g (Not a directory)\n"
              "tolvane-pack: left 1 existing file as it was:\n  old.txt\n");

    Outcome without = pack({"extract", "-C", "out", "a.pak", "old.txt"}, scratch.path());
    EXPECT_EQ(without.exit_status, 0);
    EXPECT_EQ(testsupport::read_file(scratch / "out/old.txt"), "new contents");
}

// Whether this run wrote a file is a matter of the file, not of how its name is spelt: into an
// empty directory, --keep leaves nothing "as it was", and the later entry wins as it does
// without --keep.
TEST(Extract, KeepKnowsAFileThisRunWroteUnderAnySpelling) {
    const std::vector<std::pair<std::string, std::string>> spellings = {
        {"a.txt", "./a.txt"}, {"a/b", "a//b"}, {"a/b", "a/./b"}, {"a\\b", "a/b"}};
    for (const auto& [first, second] : spellings) {
        ScratchDir scratch;
        testsupport::write_file(scratch / "a.pak", build_pak({stored_entry(first, "first"), stored_entry(second, "second")}));
        Outcome kept = pack({"extract", "--keep", "-C", "kept", "a.pak"}, scratch.path());
        Outcome plain = pack({"extract", "-C", "plain", "a.pak"}, scratch.path());
        const std::string label = first + " then " + second;
        EXPECT_EQ(kept.exit_status, plain.exit_status) << label;
        EXPECT_EQ(kept.err, plain.err) << label;
        EXPECT_EQ(testsupport::snapshot(scratch / "kept"), testsupport::snapshot(scratch / "plain")) << label;
        EXPECT_EQ(plain.err.find("left"), std::string::npos) << label;
    }
}

TEST(Extract, VerboseNamesEachFileAsWritten) {
    ScratchDir scratch;
    testsupport::write_file(scratch / "a.pak", game);
    Outcome r = pack({"extract", "-v", "-C", "out", "a.pak", "data", "readme.txt"}, scratch.path());
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_EQ(r.out, "readme.txt\ndata/bg/title.bmp\ndata/bg/menu.bmp\ndata/script/start.txt\n");
    EXPECT_EQ(r.err, "");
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
                      "Skipped linkdir/new.txt: the symbolic link linkdir is in the way\n"
                      "Skipped linkfile: the symbolic link linkfile is in the way\n");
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
    EXPECT_EQ(r.err, "Renamed +.txt: characters this system's encoding cannot hold became \"+\"\n"
                     "Renamed +.txt: characters this system's encoding cannot hold became \"+\"\n"
                     "Replaced +.txt with +.txt: both names lead to the same file\n");
    EXPECT_EQ(testsupport::snapshot(scratch / "out"), (Tree{{"caf\xE9.txt", "cafe"}, {"+.txt", "a"}}));
}

TEST(Version, NamesTheProgramAndItsVersion) {
    ScratchDir scratch;
    Outcome r = pack({"--version"}, scratch.path());
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_EQ(r.out, "tolvane-pack " TOLVANE_VERSION "\n");
    EXPECT_EQ(r.err, "");
}

}  // namespace
