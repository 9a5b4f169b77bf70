// tolvane-pack.exe under Wine, once per ANSI code page: it names files in UTF-16 throughout, so
// Japanese, Korean and accented names pack, list, test and extract exactly whatever the code
// page, while tolvane.exe keeps converting entry names into the code page.
//
// TOLVANE_PROGRAM and TOLVANE_PACK_PROGRAM name the .exe files (testsupport/programs.h). Wine
// stores names in UTF-8 on the Linux side, so trees and arguments are spelt in UTF-8 here.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "confined.h"
#include "pak_writer.h"
#include "programs.h"
#include "scratch.h"

namespace {

using testsupport::build_pak;
using testsupport::compressed_entry;
using testsupport::environment_value;
using testsupport::make_tree;
using testsupport::ScratchDir;
using testsupport::stored_entry;
using testsupport::with_directories;
using Outcome = testsupport::ProgramOutcome;
using Tree = testsupport::Tree;

bool code_page_932() { return environment_value("TOLVANE_ANSI_CODE_PAGE") == "932"; }

using testsupport::pack;
using testsupport::pack_program;

class WindowsPack : public ::testing::Test {
protected:
    void SetUp() override {
        if (environment_value("TOLVANE_TARGET") != "windows")
            GTEST_SKIP() << "needs the Windows programs under Wine (TOLVANE_TARGET=windows)";
    }
};

// Names no single ANSI code page holds all of: in 932 the accents and the Hangul have no
// byte, in 1252 the kana and the Hangul have none.
const Tree world = {
    {"日本語/タイトル画面.txt", std::string(5000, 't')},
    {"한국어/파일.txt", "hangul"},
    {"café/crème brûlée.txt", "dessert"},
    {"ソ表/x.bin", "\r\n\x1A\n"},
    {"plain.txt", "plain"},
};

TEST_F(WindowsPack, NamesRoundTripExactlyInAnyCodePage) {
    ScratchDir scratch;
    make_tree(scratch / "src", world);
    Outcome created = pack({"create", "out.pak", "src"}, scratch.path());
    ASSERT_EQ(created.exit_status, 0) << created.err;
    // The accents and the Hangul in 932, the kana and the Hangul in 1252.
    EXPECT_EQ(created.err, "tolvane-pack: in this code page tolvane.exe would write " +
                               std::string(code_page_932() ? "2" : "3") +
                               " names under another spelling (\"+\" for characters the code page lacks); "
                               "tolvane-pack.exe extract writes every name as it is\n");

    Outcome listed = pack({"list", "out.pak"}, scratch.path());
    EXPECT_EQ(listed.exit_status, 0) << listed.err;
    for (const char* shown : {"plain.txt\n", "café\\crème brûlée.txt\n", "ソ表\\x.bin\n", "日本語\\タイトル画面.txt\n",
                              "한국어\\파일.txt\n"})
        EXPECT_NE(listed.out.find(shown), std::string::npos) << shown << " in\n" << listed.out;
    EXPECT_EQ(listed.out.find("renamed"), std::string::npos) << listed.out;

    Outcome tested = pack({"test", "out.pak"}, scratch.path());
    EXPECT_EQ(tested.exit_status, 0) << tested.out;
    EXPECT_EQ(tested.out, "out.pak: intact, 5 entries\n");

    testsupport::make_dirs(scratch / "back");
    Outcome extracted = pack({"extract", "../out.pak"}, scratch / "back");
    EXPECT_EQ(extracted.exit_status, 0) << extracted.err;
    EXPECT_EQ(extracted.err, "");
    EXPECT_EQ(testsupport::snapshot(scratch / "back"), with_directories(world));
}

// create refuses an archive that exists, and with --force replaces it in one rename; an
// archive inside the tree it packs is left out of itself.
TEST_F(WindowsPack, CreateReplacesItsOutputAndLeavesItOutOfTheTree) {
    ScratchDir scratch;
    make_tree(scratch / "树", {{"ファイル.txt", "one"}});
    testsupport::make_dirs(scratch / "树/内");
    testsupport::write_file(scratch / "树/内/アーカイブ.pak", "an older archive");
    Outcome refused = pack({"create", "树/内/アーカイブ.pak", "树"}, scratch.path());
    EXPECT_EQ(refused.exit_status, 1);
    EXPECT_EQ(refused.err, "tolvane-pack: 树/内/アーカイブ.pak exists: update puts an edited tree back into it; "
                           "--force replaces it\n");
    EXPECT_EQ(testsupport::read_file(scratch / "树/内/アーカイブ.pak"), "an older archive");
    Outcome first = pack({"create", "--force", "树/内/アーカイブ.pak", "树"}, scratch.path());
    EXPECT_EQ(first.exit_status, 0) << first.err;
    // The path is joined with Windows' own separator.
    EXPECT_EQ(first.err, "tolvane-pack: skipped 树\\内\\アーカイブ.pak: it is the archive being written\n" +
                             std::string(code_page_932() ? ""
                                                         : "tolvane-pack: in this code page tolvane.exe would write 1 "
                                                           "name under another spelling (\"+\" for characters the "
                                                           "code page lacks); tolvane-pack.exe extract writes every "
                                                           "name as it is\n"));
    Outcome listed = pack({"list", "树/内/アーカイブ.pak"}, scratch.path());
    EXPECT_EQ(listed.exit_status, 0) << listed.err;
    EXPECT_NE(listed.out.find("  ファイル.txt\n"), std::string::npos) << listed.out;
    EXPECT_EQ(listed.out.find("アーカイブ.pak"), std::string::npos) << listed.out;
    // No temporary file is left beside it.
    std::vector<std::string> names;
    for (const auto& entry : testsupport::snapshot(scratch / "树")) names.push_back(entry.first);
    EXPECT_EQ(names, (std::vector<std::string>{"ファイル.txt", "内", "内/アーカイブ.pak"}));
}

// A translator's cycle in any code page: extract, edit a file and add one, update. The edited
// entry keeps its exact name and place, the new file comes last, and a second update finds
// nothing to change and leaves the archive as it is.
TEST_F(WindowsPack, UpdateKeepsExactNamesInAnyCodePage) {
    ScratchDir scratch;
    make_tree(scratch / "src", world);
    ASSERT_EQ(pack({"create", "out.pak", "src"}, scratch.path()).exit_status, 0);
    Outcome extracted = pack({"extract", "out.pak", "-C", "edit"}, scratch.path());
    ASSERT_EQ(extracted.exit_status, 0) << extracted.err;

    Tree edited = world;
    edited["日本語/タイトル画面.txt"] = "翻訳済み";
    edited["한국어/새 파일.txt"] = "new";
    testsupport::write_file(scratch / "edit/日本語/タイトル画面.txt", edited["日本語/タイトル画面.txt"]);
    testsupport::write_file(scratch / "edit/한국어/새 파일.txt", edited["한국어/새 파일.txt"]);
    Outcome updated = pack({"update", "out.pak", "edit"}, scratch.path());
    ASSERT_EQ(updated.exit_status, 0) << updated.err;
    EXPECT_EQ(updated.err, "");
    EXPECT_NE(updated.out.find("out.pak: replaced 1, added 1, removed 0; 6 entries\n"), std::string::npos)
        << updated.out;

    Outcome listed = pack({"list", "out.pak"}, scratch.path());
    EXPECT_EQ(listed.exit_status, 0) << listed.err;
    const std::size_t replaced = listed.out.find("日本語\\タイトル画面.txt\n");
    const std::size_t added = listed.out.find("한국어\\새 파일.txt\n");
    EXPECT_NE(replaced, std::string::npos) << listed.out;
    EXPECT_NE(added, std::string::npos) << listed.out;
    EXPECT_LT(replaced, added) << listed.out;

    const std::string archive = testsupport::read_file(scratch / "out.pak");
    Outcome again = pack({"update", "out.pak", "edit"}, scratch.path());
    EXPECT_EQ(again.exit_status, 0) << again.err;
    EXPECT_EQ(testsupport::read_file(scratch / "out.pak"), archive);

    testsupport::make_dirs(scratch / "back");
    Outcome back = pack({"extract", "../out.pak"}, scratch / "back");
    EXPECT_EQ(back.exit_status, 0) << back.err;
    EXPECT_EQ(testsupport::snapshot(scratch / "back"), with_directories(edited));
}

// On an archive whose names 932 holds, both programs write the same tree and say the same;
// in 1252 tolvane.exe still writes the code page's "+" where tolvane-pack.exe is exact.
TEST_F(WindowsPack, ExtractWritesWhatTolvaneWritesWhereTheCodePageHoldsTheNames) {
    const std::string archive = build_pak({
        stored_entry("データ/画像/タイトル.bmp", "bmp"),
        compressed_entry("データ\\台本.txt", std::string(4000, 's')),
        stored_entry("readme.txt", "read me"),
        stored_entry("../up.txt", "no"),
        stored_entry("sub /x.txt", "no"),
        stored_entry("aux.txt", "no"),
    });
    ScratchDir scratch;
    testsupport::write_file(scratch / "a.pak", archive);
    testsupport::make_dirs(scratch / "by-tolvane");
    testsupport::make_dirs(scratch / "by-pack");
    Outcome expected = testsupport::run_program(testsupport::tolvane_program(), {"..\\a.pak"}, scratch / "by-tolvane");
    Outcome r = pack({"extract", "..\\a.pak"}, scratch / "by-pack");
    const std::string skips =
        "Skipped ../up.txt: it would be written outside the current directory\n"
        "Skipped sub /x.txt: a component ends in a dot or space\n"
        "Skipped aux.txt: it is a name Windows reserves\n";
    EXPECT_EQ(r.exit_status, 1);  // tolvane keeps 0 for skipped names
    EXPECT_EQ(r.err,
              "tolvane-pack: Skipped ../up.txt: it would be written outside the current directory\n"
              "tolvane-pack: Skipped sub /x.txt: a component ends in a dot or space\n"
              "tolvane-pack: Skipped aux.txt: it is a name Windows reserves\n");
    const Tree exact = with_directories(
        {{"データ/画像/タイトル.bmp", "bmp"}, {"データ/台本.txt", std::string(4000, 's')}, {"readme.txt", "read me"}});
    EXPECT_EQ(testsupport::snapshot(scratch / "by-pack"), exact);
    EXPECT_EQ(expected.exit_status, 0);
    if (code_page_932()) {
        EXPECT_EQ(expected.err, skips);
        EXPECT_EQ(testsupport::snapshot(scratch / "by-tolvane"), exact);
    } else {
        EXPECT_EQ(testsupport::snapshot(scratch / "by-tolvane"),
                  with_directories({{"+++/++/++++.bmp", "bmp"}, {"+++/++.txt", std::string(4000, 's')},
                                    {"readme.txt", "read me"}}));
    }
}

// NTFS, like Wine, ignores letter case and opens a file by its 8.3 alias too: update matches
// entries to files by what opens, so names that reach one folder or one file change nothing.
struct SameFileCase {
    const char* label;
    std::vector<testsupport::PakEntry> entries;
    std::string kept;  // the update's lines about entries kept as they are
};

TEST_F(WindowsPack, UpdateMatchesEntriesByTheFileWindowsOpens) {
    const std::vector<SameFileCase> cases = {
        // One folder "Data" holds both files.
        {"FolderInTwoCases", {stored_entry("Data\\bg.txt", "bg"), stored_entry("data\\ui.txt", "ui")}, ""},
        // One file, written twice.
        {"FileInTwoCases", {stored_entry("A.txt", "upper"), stored_entry("a.txt", "lower")},
         "kept entry 1 (A.txt): entry 2 has the same path\n"
         "kept entry 2 (a.txt): entry 1 has the same path\n"},
        // Wine's short name for longfilename_data.txt.
        {"ShortNameAlias", {stored_entry("longfilename_data.txt", "long"), stored_entry("LONG~3JE.TXT", "short")},
         "kept entry 1 (longfilename_data.txt): its path reaches the same file as entry 2's\n"
         "kept entry 2 (LONG~3JE.TXT): its path reaches the same file as entry 1's\n"},
    };
    for (const SameFileCase& c : cases) {
        ScratchDir scratch;
        const std::string archive = build_pak(c.entries);
        testsupport::write_file(scratch / "game.pak", archive);
        pack({"extract", "game.pak", "-C", "game"}, scratch.path());
        for (const char* remove : {"--dry-run", "--remove-missing"}) {
            Outcome r = pack({"update", remove, "game.pak", "game"}, scratch.path());
            EXPECT_EQ(r.exit_status, 0) << c.label << " " << remove << "\n" << r.err;
            EXPECT_EQ(r.out, c.kept + "game.pak: no changes\n") << c.label << " " << remove;
            EXPECT_EQ(testsupport::read_file(scratch / "game.pak"), archive) << c.label;
        }
    }
}

// An edit of a file reached under another letter case replaces that entry, under its own name.
TEST_F(WindowsPack, UpdateReplacesTheEntryWhoseNameDiffersInCaseFromItsFile) {
    ScratchDir scratch;
    testsupport::write_file(scratch / "game.pak",
                            build_pak({stored_entry("Data\\bg.txt", "bg"), stored_entry("data\\ui.txt", "ui")}));
    ASSERT_EQ(pack({"extract", "game.pak", "-C", "game"}, scratch.path()).exit_status, 0);
    ASSERT_EQ(testsupport::snapshot(scratch / "game"), with_directories({{"Data/bg.txt", "bg"}, {"Data/ui.txt", "ui"}}));
    testsupport::write_file(scratch / "game/Data/ui.txt", "new ui");
    Outcome r = pack({"update", "--remove-missing", "game.pak", "game"}, scratch.path());
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(r.out, "replaced game\\Data\\ui.txt\ngame.pak: replaced 1, added 0, removed 0; 2 entries\n");
    Outcome listed = pack({"list", "game.pak"}, scratch.path());
    EXPECT_NE(listed.out.find("Data\\bg.txt\n"), std::string::npos) << listed.out;
    EXPECT_NE(listed.out.find("data\\ui.txt\n"), std::string::npos) << listed.out;
    testsupport::make_dirs(scratch / "back");
    ASSERT_EQ(pack({"extract", "../game.pak"}, scratch / "back").exit_status, 0);
    EXPECT_EQ(testsupport::snapshot(scratch / "back"), with_directories({{"Data/bg.txt", "bg"}, {"Data/ui.txt", "new ui"}}));
}

// The README's cycle: tolvane.exe extracts (in 1252 its names are runs of "+"), the user edits,
// tolvane-pack.exe updates. The entries keep their exact names; nothing is added or removed.
TEST_F(WindowsPack, UpdateFindsTheFilesTolvaneWroteUnderTheCodePagesNames) {
    ScratchDir scratch;
    testsupport::write_file(scratch / "game.pak", build_pak({
        stored_entry("データ\\台本.txt", "script"),
        compressed_entry("データ\\画像\\タイトル.bmp", std::string(3000, 'b')),
        stored_entry("readme.txt", "read me"),
    }));
    testsupport::make_dirs(scratch / "game");
    Outcome extracted = testsupport::run_program(testsupport::tolvane_program(), {"..\\game.pak"}, scratch / "game");
    ASSERT_EQ(extracted.exit_status, 0) << extracted.err;
    const std::string script = code_page_932() ? "データ/台本.txt" : "+++/++.txt";
    ASSERT_EQ(testsupport::read_file(scratch / ("game/" + script)), "script");

    Outcome unchanged = pack({"update", "--remove-missing", "game.pak", "game"}, scratch.path());
    EXPECT_EQ(unchanged.exit_status, 0) << unchanged.err;
    EXPECT_EQ(unchanged.out, "game.pak: no changes\n");

    testsupport::write_file(scratch / ("game/" + script), "translated");
    Outcome r = pack({"update", "--remove-missing", "game.pak", "game"}, scratch.path());
    EXPECT_EQ(r.exit_status, 0) << r.err;
    std::string shown = script;
    std::replace(shown.begin(), shown.end(), '/', '\\');
    EXPECT_EQ(r.out, "replaced game\\" + shown + "\ngame.pak: replaced 1, added 0, removed 0; 3 entries\n");
    testsupport::make_dirs(scratch / "back");
    ASSERT_EQ(pack({"extract", "../game.pak"}, scratch / "back").exit_status, 0);
    EXPECT_EQ(testsupport::snapshot(scratch / "back"),
              with_directories({{"データ/台本.txt", "translated"},
                                {"データ/画像/タイトル.bmp", std::string(3000, 'b')},
                                {"readme.txt", "read me"}}));
}

// Two entries the code page spells alike share tolvane.exe's file: both are kept and listed.
TEST_F(WindowsPack, UpdateKeepsEntriesWhoseCodePageSpellingIsShared) {
    ScratchDir scratch;
    const std::string archive = build_pak({stored_entry("データ\\a.txt", "one"), stored_entry("ブロク\\a.txt", "two")});
    testsupport::write_file(scratch / "game.pak", archive);
    testsupport::make_dirs(scratch / "game");
    testsupport::run_program(testsupport::tolvane_program(), {"..\\game.pak"}, scratch / "game");
    Outcome r = pack({"update", "--remove-missing", "game.pak", "game"}, scratch.path());
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(r.out, std::string(code_page_932() ? ""
                                                 : "kept entry 1 (データ\\a.txt): its path reaches the same file as entry 2's\n"
                                                   "kept entry 2 (ブロク\\a.txt): its path reaches the same file as entry 1's\n") +
                         "game.pak: no changes\n");
    EXPECT_EQ(testsupport::read_file(scratch / "game.pak"), archive);
}

// list and test see what a case-insensitive file system makes of names, as extraction meets it.
TEST_F(WindowsPack, TestPredictsWhatLetterCaseDoesToExtraction) {
    struct Row {
        const char* label;
        std::vector<testsupport::PakEntry> entries;
        std::string report;
        std::string mark;
    };
    const std::vector<Row> rows = {
        {"FileThenDirectory",
         {stored_entry("data", "file"), stored_entry("DATA/x.txt", "x"), stored_entry("later.txt", "later")},
         "entry 2 (DATA/x.txt): a file and a directory of entry 1 share a path; tolvane stops here\n",
         "DATA/x.txt  (fails: file and directory clash with entry 1; extraction stops)\n"},
        {"SameFileTwice", {stored_entry("A.txt", "upper"), stored_entry("a.txt", "lower")},
         "entry 2 (a.txt): has the same path as entry 1, which it replaces\n", "a.txt  (replaces entry 1)\n"},
        {"AccentedLetters", {stored_entry("café/1.txt", "1"), stored_entry("CAFÉ", "2")},
         "entry 2 (CAFÉ): a file and a directory of entry 1 share a path; tolvane stops here\n",
         "CAFÉ  (fails: file and directory clash with entry 1; extraction stops)\n"},
    };
    for (const Row& row : rows) {
        ScratchDir scratch;
        testsupport::write_file(scratch / "x.pak", build_pak(row.entries));
        Outcome tested = pack({"test", "x.pak"}, scratch.path());
        EXPECT_EQ(tested.exit_status, 1) << row.label;
        EXPECT_EQ(tested.out, row.report + "x.pak: 1 of " + std::to_string(row.entries.size()) +
                                  " entries would not be extracted as they are meant to\n")
            << row.label;
        Outcome listed = pack({"list", "x.pak"}, scratch.path());
        EXPECT_NE(listed.out.find(row.mark), std::string::npos) << row.label << "\n" << listed.out;
        // Extraction meets what test foretold.
        testsupport::make_dirs(scratch / "out");
        Outcome extracted = pack({"extract", "../x.pak"}, scratch / "out");
        EXPECT_NE(extracted.exit_status, 0) << row.label;
    }
}

// Names Windows would not keep are skipped with the true reason, foretold by list and test
// and given again by update for the entries it keeps.
TEST_F(WindowsPack, NamesWindowsWouldNotKeepAreNamedForWhatTheyAre) {
    ScratchDir scratch;
    testsupport::write_file(scratch / "x.pak", build_pak({
        stored_entry("con.txt", "c"), stored_entry("q?.txt", "q"), stored_entry("Re:start.ogg", "r"),
        stored_entry("save /slot1.dat", "s"), stored_entry("../up.txt", "u"), stored_entry("fine.txt", "f"),
    }));
    const char* reasons[] = {"it is a name Windows reserves", "it holds a character Windows does not allow",
                             "it holds a character Windows does not allow", "a component ends in a dot or space",
                             "it would be written outside the current directory"};
    const char* names[] = {"con.txt", "q?.txt", "Re:start.ogg", "save /slot1.dat", "../up.txt"};

    std::string report, skips;
    for (int i = 0; i < 5; ++i) {
        report += "entry " + std::to_string(i + 1) + " (" + names[i] + "): " + reasons[i] + "; tolvane skips it\n";
        skips += std::string("tolvane-pack: Skipped ") + names[i] + ": " + reasons[i] + "\n";
    }
    for (const char* rules : {"", "--windows"}) {
        std::vector<std::string> args = {"test", "x.pak"};
        if (*rules) args.insert(args.begin() + 1, rules);
        Outcome tested = pack(args, scratch.path());
        EXPECT_EQ(tested.exit_status, 1) << rules;
        EXPECT_EQ(tested.err, "") << rules;
        EXPECT_EQ(tested.out, report + "x.pak: 5 of 6 entries would not be extracted as they are meant to\n") << rules;
    }
    Outcome listed = pack({"list", "x.pak"}, scratch.path());
    EXPECT_NE(listed.out.find("con.txt  (skipped: it is a name Windows reserves)\n"), std::string::npos) << listed.out;
    EXPECT_NE(listed.out.find("../up.txt  (skipped: outside the current directory)\n"), std::string::npos)
        << listed.out;

    testsupport::make_dirs(scratch / "out");
    Outcome extracted = pack({"extract", "../x.pak"}, scratch / "out");
    EXPECT_EQ(extracted.exit_status, 1);  // tolvane-pack extract: a skipped entry gives 1
    EXPECT_EQ(extracted.err, skips);
    EXPECT_EQ(testsupport::snapshot(scratch / "out"), (Tree{{"fine.txt", "f"}}));

    Outcome updated = pack({"update", "x.pak", "out"}, scratch.path());
    EXPECT_EQ(updated.exit_status, 0) << updated.err;
    EXPECT_NE(updated.out.find("kept entry 1 (con.txt): tolvane skips it: it is a name Windows reserves\n"),
              std::string::npos)
        << updated.out;
}

TEST_F(WindowsPack, ExtractChoosesKeepsAndWritesWhereAsked) {
    ScratchDir scratch;
    testsupport::write_file(scratch / "압축.pak", build_pak({
        stored_entry("日本語/一.txt", "one"),
        stored_entry("日本語\\二.txt", "two"),
        stored_entry("한국어/셋.txt", "three"),
        stored_entry("café.txt", "new"),
    }));
    testsupport::make_dirs(scratch / "出力");
    testsupport::write_file(scratch / "出力/café.txt", "mine");

    Outcome r = pack({"extract", "-v", "--keep", "-C", "出力", "압축.pak", "日本語/*", "café.txt"}, scratch.path());
    EXPECT_EQ(r.exit_status, 0) << r.err;
    // Paths below -C DIR, joined with Windows' own separator.
    EXPECT_EQ(r.out, "出力\\日本語\\一.txt\n出力\\日本語\\二.txt\n");
    EXPECT_EQ(r.err, "tolvane-pack: left 1 existing file as it was:\n  出力\\café.txt\n");
    EXPECT_EQ(testsupport::snapshot(scratch / "出力"),
              with_directories({{"日本語/一.txt", "one"}, {"日本語/二.txt", "two"}, {"café.txt", "mine"}}));

    Outcome korean = pack({"extract", "-C", "out", "압축.pak", "한국어"}, scratch.path());
    EXPECT_EQ(korean.exit_status, 0) << korean.err;
    EXPECT_EQ(testsupport::snapshot(scratch / "out"), with_directories({{"한국어/셋.txt", "three"}}));

    Outcome none = pack({"extract", "-C", "out", "압축.pak", "없음"}, scratch.path());
    EXPECT_EQ(none.exit_status, 1);
    EXPECT_EQ(none.err, "tolvane-pack: no entry matches 없음\n");
}

// The Windows build compresses with zlib: --version says so, and the levels it names are the
// ones create takes.
TEST_F(WindowsPack, VersionNamesTheCompressorWhoseLevelsCreateTakes) {
    ScratchDir scratch;
    Outcome version = pack({"--version"}, scratch.path());
    EXPECT_EQ(version.exit_status, 0);
    EXPECT_EQ(version.out.substr(version.out.find('\n') + 1, 19), "compression: zlib 1") << version.out;
    EXPECT_NE(version.out.find(", levels 0 to 9\n"), std::string::npos) << version.out;
    make_tree(scratch / "src", {{"a.txt", "a"}});
    Outcome refused = pack({"create", "--level", "12", "out.pak", "src"}, scratch.path());
    EXPECT_EQ(refused.exit_status, 2);
    EXPECT_NE(refused.err.find("--level takes a number from 0 to 9, not '12'"), std::string::npos) << refused.err;
    EXPECT_EQ(pack({"create", "--level", "9", "out.pak", "src"}, scratch.path()).exit_status, 0);
}

// Redirected, both streams are UTF-8 whatever the code page, and end their lines alike in
// CR LF.
TEST_F(WindowsPack, RedirectedStreamsAreUtf8EndingLinesInCrLf) {
    ScratchDir scratch;
    make_tree(scratch / "src", {{"日本語/挨拶.txt", "hello"}});
    make_tree(scratch / "out", {{"日本語/挨拶.txt", "mine"}});
    ASSERT_EQ(pack({"create", "a.pak", "src"}, scratch.path()).exit_status, 0);
    Outcome r = testsupport::run_collecting_output(
        testsupport::program_command(pack_program(), {"extract", "-v", "--keep", "-C", "out", "a.pak"}),
        scratch.path());
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "tolvane-pack: left 1 existing file as it was:\r\n  out\\日本語\\挨拶.txt\r\n");
    Outcome listed = testsupport::run_collecting_output(
        testsupport::program_command(pack_program(), {"list", "a.pak"}), scratch.path());
    EXPECT_NE(listed.out.find("  日本語\\挨拶.txt\r\n"), std::string::npos) << listed.out;
}

// Under a terminal Wine gives the program a console, which shows every name as it is: UTF-8
// bytes written to it would be read in its code page instead.
TEST_F(WindowsPack, AConsoleShowsEveryName) {
    ScratchDir scratch;
    make_tree(scratch / "src", world);
    ASSERT_EQ(pack({"create", "out.pak", "src"}, scratch.path()).exit_status, 0);
    make_tree(scratch / "out", {{"한국어/파일.txt", "mine"}});
    const std::string shown = testsupport::shown_in_terminal(
        testsupport::program_command(pack_program(), {"extract", "-v", "--keep", "-C", "out", "out.pak"}),
        scratch.path());
    for (const char* name : {"日本語\\タイトル画面.txt\n", "ソ表\\x.bin\n", "café\\crèmebrûlée.txt\n",
                             "left1existingfileasitwas:\nout\\한국어\\파일.txt\n"})
        EXPECT_NE(shown.find(name), std::string::npos) << name << " in\n" << shown;
}

// Wine shows a link to a directory as a reparse point without a tag: create skips it as a
// link, and packs what the directory itself holds.
TEST_F(WindowsPack, CreateSkipsALinkToADirectory) {
    ScratchDir scratch;
    make_tree(scratch / "src", {{"real/a.txt", "a"}});
    ASSERT_EQ(symlink("real", (scratch / "src/link").c_str()), 0);
    Outcome created = pack({"create", "out.pak", "src"}, scratch.path());
    EXPECT_EQ(created.exit_status, 0) << created.err;
    EXPECT_EQ(created.err, "tolvane-pack: skipped src\\link: a symbolic link, which is not followed\n");
    Outcome listed = pack({"list", "out.pak"}, scratch.path());
    EXPECT_NE(listed.out.find("  real\\a.txt\n"), std::string::npos) << listed.out;
    EXPECT_EQ(listed.out.find("link"), std::string::npos) << listed.out;
}

}  // namespace
