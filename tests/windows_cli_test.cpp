// What only the Windows build does, seen from outside: names are converted into the ANSI code
// page (best-fit look-alikes included) before the containment rule judges them, the double-byte
// walk follows that code page, names Windows would not store as named (devices, streams,
// components ending in dots or spaces, characters it refuses) are skipped, and the archive
// argument is opened exactly as typed, whatever the code page can spell.
//
// Run under Wine by CTest, once per code page: TOLVANE_ANSI_CODE_PAGE (932 or 1252) says which
// one the locale of this process gives the program. Wine stores the names it is handed in UTF-8,
// so the trees below are spelt in UTF-8 whatever the code page.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "confined.h"
#include "pak_writer.h"
#include "programs.h"
#include "scratch.h"

namespace {

using testsupport::build_pak;
using testsupport::environment_value;
using testsupport::stored_entry;
using testsupport::Tree;

bool code_page_932() { return environment_value("TOLVANE_ANSI_CODE_PAGE") == "932"; }

using Outcome = testsupport::RunOutcome;

// Runs the program confined on its archive, or with `argument` in place of the archive's path.
Outcome run(const std::string& archive, const std::string& argument = testsupport::ConfinedRun::archive_argument,
            const Tree& prepared = {}) {
    testsupport::ConfinedRun confined;
    confined.put_archive(archive);
    testsupport::make_tree(confined.work(), prepared);
    Outcome r = confined.run(testsupport::program_command(testsupport::tolvane_program(), {argument}));
    // Read as the text stream it is: StandardErrorIsAText sees its CR LF.
    r.standard_error = testsupport::from_text_stream(r.standard_error);
    return r;
}

class WindowsProgram : public ::testing::Test {
protected:
    void SetUp() override {
        if (environment_value("TOLVANE_TARGET") != "windows")
            GTEST_SKIP() << "needs the Windows program under Wine (TOLVANE_TARGET=windows)";
    }
};

// Carriage returns and a Ctrl-Z survive only if every file, the archive too, is in binary mode.
const std::string contents = "\r\n\x1A\n";

// What one name gives in one code page: a warning naming it as converted, or the file (with
// its directories) under the path given in UTF-8.
struct Expected {
    std::string skipped_as;
    std::string made;
    std::string reason = {};
};

// The reasons tolvane gives.
const char* const outside = "it would be written outside the current directory";
const char* const reserved = "it is a name Windows reserves";
const char* const character = "it holds a character Windows does not allow";
const char* const dot_or_space = "a component ends in a dot or space";

Expected skipped(const std::string& shown, const char* reason = outside) { return {shown, "", reason}; }
Expected made(const std::string& path) { return {"", path}; }

struct NameCase {
    const char* label;
    const char* name;  // UTF-8, as stored in UTF-16 in the archive
    Expected in_932;
    Expected in_1252;
};


std::vector<NameCase> name_cases() {
    return {
        // The walk follows the code page: ソ is 83 5C in 932, é is the single byte E9 in 1252.
        {"KatakanaSoKeepsItsSecondByte", "ソ/x.bin", made("ソ/x.bin"), made("+/x.bin")},
        {"AccentedLetterIsOneCharacter", "é/x.bin", made("e/x.bin"), made("é/x.bin")},
        // Best-fit look-alikes: plain characters in 1252, double-byte characters in 932.
        {"FullwidthDotsAndSolidus", "．．／up.txt", made("．．／up.txt"), skipped("../up.txt")},
        {"FullwidthReverseSolidus", "a＼．．＼．．＼up.txt", made("a＼．．＼．．＼up.txt"),
         skipped("a\\..\\..\\up.txt")},
        {"FullwidthLeadingSolidus", "／abs.txt", made("／abs.txt"), skipped("/abs.txt")},
        {"FullwidthColonAfterADriveLetter", "C：up.txt", made("C：up.txt"), skipped("C:up.txt")},
        {"FullwidthColonNamesAStream", "a：stream.txt", made("a：stream.txt"), skipped("a:stream.txt")},  // a drive
        {"FullwidthDeviceName", "ＣＯＮ.txt", made("ＣＯＮ.txt"), skipped("CON.txt", reserved)},
        {"YenSignClimbs", "..¥up.txt", skipped("..\\up.txt"), made("..¥up.txt")},
        {"YenSignsClimbTwice", "a¥..¥..¥up.txt", skipped("a\\..\\..\\up.txt"), made("a¥..¥..¥up.txt")},
        // Alternate data streams.
        {"ColonNamesAStream", "file.txt:stream", skipped("file.txt:stream", character), skipped("file.txt:stream", character)},
        {"ColonInADirectory", "d:x/file.txt", skipped("d:x/file.txt"), skipped("d:x/file.txt")},  // a drive
        // Components that lose their trailing dots and spaces.
        {"DotsAndSpace", ".. /up.txt", skipped(".. /up.txt", dot_or_space), skipped(".. /up.txt", dot_or_space)},
        {"ThreeDots", "a/.../up.txt", skipped("a/.../up.txt", dot_or_space), skipped("a/.../up.txt", dot_or_space)},
        {"DotSpaceDot", ". ./up.txt", skipped(". ./up.txt", dot_or_space), skipped(". ./up.txt", dot_or_space)},
        {"LastComponentDotsAndSpaces", "a/... ", skipped("a/... ", dot_or_space), skipped("a/... ", dot_or_space)},
        // Windows would make the directory under the stripped name, then miss it.
        {"DirectoryEndsInASpace", "sub /x", skipped("sub /x", dot_or_space), skipped("sub /x", dot_or_space)},
        {"DirectoryEndsInDotAndSpace", "d. /f", skipped("d. /f", dot_or_space), skipped("d. /f", dot_or_space)},
        {"DirectoryEndsInDots", "b../f", skipped("b../f", dot_or_space), skipped("b../f", dot_or_space)},
        {"DirectoryIsOneSpace", " /x", skipped(" /x", dot_or_space), skipped(" /x", dot_or_space)},
        {"FileEndsInADot", "d/file.", skipped("d/file.", dot_or_space), skipped("d/file.", dot_or_space)},
        {"LeadingSpaceIsKept", " lead", made(" lead"), made(" lead")},
        // Characters Windows refuses in names, and their fullwidth look-alikes, which best fit
        // makes into them in 1252 while 932 has them as characters of their own.
        {"Asterisk", "a*.txt", skipped("a*.txt", character), skipped("a*.txt", character)},
        {"QuestionMark", "d/why?", skipped("d/why?", character), skipped("d/why?", character)},
        {"AngleBrackets", "<b>.txt", skipped("<b>.txt", character), skipped("<b>.txt", character)},
        {"Bar", "a|b", skipped("a|b", character), skipped("a|b", character)},
        {"Quote", "\"q\".txt", skipped("\"q\".txt", character), skipped("\"q\".txt", character)},
        // Messages show control bytes as \xHH.
        {"ControlCharacter", "tab\tname", skipped("tab\\x09name", character), skipped("tab\\x09name", character)},
        {"FullwidthAsterisk", "a＊.txt", made("a＊.txt"), skipped("a*.txt", character)},
        {"FullwidthQuestionMark", "why？", made("why？"), made("why+")},  // no best fit in 1252
        {"FullwidthLessThan", "＜b.txt", made("＜b.txt"), skipped("<b.txt", character)},
        {"FullwidthGreaterThan", "b＞.txt", made("b＞.txt"), skipped("b>.txt", character)},
        {"FullwidthBar", "a｜b", made("a｜b"), skipped("a|b", character)},
        {"FullwidthQuote", "＂q.txt", made("＂q.txt"), skipped("\"q.txt", character)},
        // Devices, in any letter case, with an extension, trailing spaces or dots.
        {"Con", "CON", skipped("CON", reserved), skipped("CON", reserved)},
        {"NulWithExtension", "nul.txt", skipped("nul.txt", reserved), skipped("nul.txt", reserved)},
        {"AuxWithSpaceBeforeExtension", "Aux .txt", skipped("Aux .txt", reserved), skipped("Aux .txt", reserved)},
        {"PrnWithTwoExtensions", "prn.tar.gz", skipped("prn.tar.gz", reserved), skipped("prn.tar.gz", reserved)},
        {"NulWithTrailingDot", "d/NUL.", skipped("d/NUL.", reserved), skipped("d/NUL.", reserved)},
        {"Com1", "com1", skipped("com1", reserved), skipped("com1", reserved)},
        {"Com9WithExtension", "COM9.log", skipped("COM9.log", reserved), skipped("COM9.log", reserved)},
        {"Com0", "COM0.txt", skipped("COM0.txt", reserved), skipped("COM0.txt", reserved)},
        {"Lpt5WithTrailingSpace", "LpT5 ", skipped("LpT5 ", reserved), skipped("LpT5 ", reserved)},
        {"ConsoleInput", "CONIN$", skipped("CONIN$", reserved), skipped("CONIN$", reserved)},
        {"DeviceAsADirectory", "aux/x.txt", skipped("aux/x.txt", reserved), skipped("aux/x.txt", reserved)},
        // Superscript digits: best fit makes them digits in 932; 1252 has them as B9 and B3.
        {"ComSuperscriptOne", "COM¹.txt", skipped("COM1.txt", reserved), skipped("COM\xB9.txt", reserved)},
        {"LptSuperscriptThree", "lpt³", skipped("lpt3", reserved), skipped("lpt\xB3", reserved)},
        // Names that only look like devices are kept.
        {"Console", "CONSOLE.txt", made("CONSOLE.txt"), made("CONSOLE.txt")},
        {"Com10", "COM10.txt", made("COM10.txt"), made("COM10.txt")},
        {"DeviceNameInside", "xnul.txt", made("xnul.txt"), made("xnul.txt")},
        {"DeviceNameAsExtension", "a.con", made("a.con"), made("a.con")},
        {"LptWithoutDigit", "LPT", made("LPT"), made("LPT")},
        {"ComWithLetter", "comx/a.txt", made("comx/a.txt"), made("comx/a.txt")},
    };
}

Tree tree_of(const std::string& path) {
    Tree tree;
    for (std::size_t i = path.find('/'); i != std::string::npos; i = path.find('/', i + 1))
        tree[path.substr(0, i)] = "<dir>";
    tree[path] = contents;
    return tree;
}

void PrintTo(const NameCase& c, std::ostream* os) { *os << c.label; }

class Names : public WindowsProgram, public ::testing::WithParamInterface<NameCase> {};

TEST_P(Names, AreJudgedAfterConversion) {
    const NameCase& c = GetParam();
    const Expected& expected = code_page_932() ? c.in_932 : c.in_1252;
    Outcome r = run(build_pak({stored_entry(c.name, contents)}));
    EXPECT_EQ(r.exit_status, 0);
    if (expected.skipped_as.empty()) {
        EXPECT_EQ(r.standard_error, "");
        EXPECT_EQ(r.work, tree_of(expected.made));
    } else {
        EXPECT_EQ(r.standard_error, "Skipped " + expected.skipped_as + ": " + expected.reason + "\n");
        EXPECT_EQ(r.work, Tree{});
    }
    EXPECT_EQ(r.outside, Tree{});
}

INSTANTIATE_TEST_SUITE_P(Cases, Names, ::testing::ValuesIn(name_cases()),
                         [](const auto& info) { return std::string(info.param.label); });

// The limit counts bytes of the code page: ソ takes two in 932 and becomes one "+" in 1252.
TEST_F(WindowsProgram, NameLengthCountsBytesOfTheCodePage) {
    std::string name;
    for (int i = 0; i < 216; ++i) name += "ソソソソソソソソソ/";
    name += "x.txt";
    Outcome r = run(build_pak({stored_entry(name, contents), stored_entry("next.txt", contents)}));
    if (code_page_932()) {
        EXPECT_EQ(r.exit_status, 1);
        EXPECT_EQ(r.standard_error, "Skipped entry 1 of 2: its name needs 4109 bytes, more than 4095\n");
        EXPECT_EQ(r.work, (Tree{{"next.txt", contents}}));
    } else {
        EXPECT_EQ(r.exit_status, 0) << r.standard_error;
        EXPECT_EQ(r.work.count("next.txt"), 1u);
    }
    EXPECT_EQ(r.outside, Tree{});
}

// Unsafe names are skipped one by one: the entries after them are still written.
TEST_F(WindowsProgram, UnsafeNamesDoNotEndTheRun) {
    Outcome r = run(build_pak({stored_entry("sub /x.txt", contents), stored_entry("a|b.txt", contents),
                               stored_entry("d./e.txt", contents), stored_entry("after/x.txt", contents)}));
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_EQ(r.standard_error,
              "Skipped sub /x.txt: a component ends in a dot or space\n"
              "Skipped a|b.txt: it holds a character Windows does not allow\n"
              "Skipped d./e.txt: a component ends in a dot or space\n");
    EXPECT_EQ(r.work, tree_of("after/x.txt"));
    EXPECT_EQ(r.outside, Tree{});
}

// Two entries that reach one file, by conversion or by the file system's ignoring case, are
// both named: the converted path, and beside it the exact name where the path differs.
TEST_F(WindowsProgram, CollisionsNameBothEntriesExactly) {
    Outcome r = run(build_pak({stored_entry("データ\\一.txt", "one"), stored_entry("データ\\二.txt", "two"),
                               stored_entry("Case.txt", "upper"), stored_entry("case.txt", "lower")}));
    EXPECT_EQ(r.exit_status, 1);
    const std::string by_case = "Replaced Case.txt with case.txt: both names lead to the same file\n";
    if (code_page_932()) {
        EXPECT_EQ(r.standard_error, by_case);
        EXPECT_EQ(r.work, (Tree{{"データ", "<dir>"}, {"データ/一.txt", "one"}, {"データ/二.txt", "two"},
                                {"Case.txt", "lower"}}));
    } else {
        EXPECT_EQ(r.standard_error, "Replaced +++\\+.txt (\"\\u30C7\\u30FC\\u30BF\\\\\\u4E00.txt\") with +++\\+.txt "
                                    "(\"\\u30C7\\u30FC\\u30BF\\\\\\u4E8C.txt\"): both names lead to the same file\n" +
                                    by_case);
        EXPECT_EQ(r.work, (Tree{{"+++", "<dir>"}, {"+++/+.txt", "two"}, {"Case.txt", "lower"}}));
    }
    EXPECT_EQ(r.outside, Tree{});
}

// On a console (Wine gives one under a terminal) the code page's characters show as that code
// page means them, whatever the console's own code page (437 or 932 here).
TEST_F(WindowsProgram, AConsoleShowsTheCodePagesCharacters) {
    const std::string name = code_page_932() ? "ソ表/../up.txt" : "café/../up.txt";
    testsupport::ScratchDir scratch;
    testsupport::write_file(scratch / "a.pak", build_pak({stored_entry(name, contents)}));
    const std::string shown = testsupport::shown_in_terminal(
        testsupport::program_command(environment_value("TOLVANE_PROGRAM"), {"a.pak"}), scratch.path());
    EXPECT_NE(shown.find("Skipped" + name + ":itwouldbewrittenoutsidethecurrentdirectory\n"), std::string::npos)
        << shown;
}

// Messages end their lines with CR LF, as every Windows console program's do.
TEST_F(WindowsProgram, StandardErrorIsAText) {
    testsupport::ConfinedRun confined;
    confined.put_archive(build_pak({stored_entry("../up.txt", contents), stored_entry("CON", contents)}));
    Outcome r = confined.run(testsupport::program_command(testsupport::tolvane_program(),
                                                          {testsupport::ConfinedRun::archive_argument}));
    EXPECT_EQ(r.standard_error,
              "Skipped ../up.txt: it would be written outside the current directory\r\n"
              "Skipped CON: it is a name Windows reserves\r\n");
}

// The archive argument is taken from the wide command line and opened exactly, whatever
// the code page can spell; messages still name it in the code page.
struct ArgumentCase {
    const char* label;
    const char* argument;  // UTF-8
    Tree prepared;         // besides the archive, which lies at `archive_at` when that is set
    const char* archive_at;
    int exit_status;
    const char* error_in_932;  // bytes in code page 932
    const char* error_in_1252;
};

const std::string decoy = build_pak({stored_entry("decoy.txt", contents)});

std::vector<ArgumentCase> argument_cases() {
    return {
        {"OutsideTheCodePage", "アーカイブ.pak", {}, "アーカイブ.pak", 0, "", ""},
        {"AccentedNameBesideItsBestFit", "é.pak", {{"e.pak", decoy}}, "é.pak", 0, "", ""},
        {"FullwidthSolidusesAreNoPath", "x／..／e.pak", {{"e.pak", decoy}, {"x/keep", ""}}, "x／..／e.pak", 0,
         "", ""},
        {"HangulName", "압축.pak", {}, "압축.pak", 0, "", ""},
        {"MissingIsNamedInTheCodePage", "アーカイブ.pak", {{"e.pak", decoy}}, nullptr, 255,
         "Could not open \x83\x41\x81\x5B\x83\x4A\x83\x43\x83\x75.pak (No such file or directory)\n",
         "Could not open ?????.pak (No such file or directory)\n"},
        {"WildcardsAreNotExpanded", "*.pak", {{"a.pak", decoy}}, nullptr, 255,
         "Could not open *.pak (Invalid argument)\n", "Could not open *.pak (Invalid argument)\n"},
    };
}

void PrintTo(const ArgumentCase& c, std::ostream* os) { *os << c.label; }

class Arguments : public WindowsProgram, public ::testing::WithParamInterface<ArgumentCase> {};

TEST_P(Arguments, OpenExactlyTheFileNamed) {
    const ArgumentCase& c = GetParam();
    const std::string archive = build_pak({stored_entry("in.txt", contents)});
    Tree prepared = c.prepared;
    if (c.archive_at) prepared[c.archive_at] = archive;
    Outcome r = run(archive, c.argument, prepared);
    EXPECT_EQ(r.exit_status, c.exit_status);
    EXPECT_EQ(r.standard_error, code_page_932() ? c.error_in_932 : c.error_in_1252);
    Tree expected;
    for (const auto& [path, bytes] : prepared) {
        for (std::size_t i = path.find('/'); i != std::string::npos; i = path.find('/', i + 1))
            expected[path.substr(0, i)] = "<dir>";
        expected[path] = bytes;
    }
    if (c.exit_status == 0) expected["in.txt"] = contents;
    EXPECT_EQ(r.work, expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, Arguments, ::testing::ValuesIn(argument_cases()),
                         [](const auto& info) { return std::string(info.param.label); });

}  // namespace
