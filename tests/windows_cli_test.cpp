// What only the Windows build does, seen from outside: names are converted into the ANSI code
// page (best-fit look-alikes included) before the containment rule judges them, the double-byte
// walk follows that code page, and names Windows would not store as named (devices, streams,
// components that lose their trailing dots and spaces) are skipped.
//
// Run under Wine by CTest, once per code page: TOLVANE_ANSI_CODE_PAGE (932 or 1252) says which
// one the locale of this process gives the program. Wine stores the names it is handed in UTF-8,
// so the trees below are spelt in UTF-8 whatever the code page.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "confined.h"
#include "pak_writer.h"

namespace {

using testsupport::build_pak;
using testsupport::stored_entry;
using testsupport::Tree;

std::string environment_value(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "";
}

bool code_page_932() { return environment_value("TOLVANE_ANSI_CODE_PAGE") == "932"; }

using Outcome = testsupport::RunOutcome;

// Runs the program confined on its archive, or with `argument` in place of the archive's path.
Outcome run(const std::string& archive, const std::string& argument = testsupport::ConfinedRun::archive_argument,
            const Tree& prepared = {}) {
    testsupport::ConfinedRun confined;
    confined.put_archive(archive);
    for (const auto& [path, contents] : prepared) testsupport::write_file(confined.work() + "/" + path, contents);
    return confined.run(testsupport::program_command(environment_value("TOLVANE_PROGRAM"), {argument}));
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
};

Expected skipped(const std::string& shown) { return {shown, ""}; }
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
        {"FullwidthColonNamesAStream", "a：stream.txt", made("a：stream.txt"), skipped("a:stream.txt")},
        {"FullwidthDeviceName", "ＣＯＮ.txt", made("ＣＯＮ.txt"), skipped("CON.txt")},
        {"YenSignClimbs", "..¥up.txt", skipped("..\\up.txt"), made("..¥up.txt")},
        {"YenSignsClimbTwice", "a¥..¥..¥up.txt", skipped("a\\..\\..\\up.txt"), made("a¥..¥..¥up.txt")},
        // Alternate data streams.
        {"ColonNamesAStream", "file.txt:stream", skipped("file.txt:stream"), skipped("file.txt:stream")},
        {"ColonInADirectory", "d:x/file.txt", skipped("d:x/file.txt"), skipped("d:x/file.txt")},
        // Components that lose their trailing dots and spaces.
        {"DotsAndSpace", ".. /up.txt", skipped(".. /up.txt"), skipped(".. /up.txt")},
        {"ThreeDots", "a/.../up.txt", skipped("a/.../up.txt"), skipped("a/.../up.txt")},
        {"DotSpaceDot", ". ./up.txt", skipped(". ./up.txt"), skipped(". ./up.txt")},
        {"LastComponentDotsAndSpaces", "a/... ", skipped("a/... "), skipped("a/... ")},
        // Devices, in any letter case, with an extension, trailing spaces or dots.
        {"Con", "CON", skipped("CON"), skipped("CON")},
        {"NulWithExtension", "nul.txt", skipped("nul.txt"), skipped("nul.txt")},
        {"AuxWithSpaceBeforeExtension", "Aux .txt", skipped("Aux .txt"), skipped("Aux .txt")},
        {"PrnWithTwoExtensions", "prn.tar.gz", skipped("prn.tar.gz"), skipped("prn.tar.gz")},
        {"NulWithTrailingDot", "d/NUL.", skipped("d/NUL."), skipped("d/NUL.")},
        {"Com1", "com1", skipped("com1"), skipped("com1")},
        {"Com9WithExtension", "COM9.log", skipped("COM9.log"), skipped("COM9.log")},
        {"Com0", "COM0.txt", skipped("COM0.txt"), skipped("COM0.txt")},
        {"Lpt5WithTrailingSpace", "LpT5 ", skipped("LpT5 "), skipped("LpT5 ")},
        {"ConsoleInput", "CONIN$", skipped("CONIN$"), skipped("CONIN$")},
        {"DeviceAsADirectory", "aux/x.txt", skipped("aux/x.txt"), skipped("aux/x.txt")},
        // Superscript digits: best fit makes them digits in 932; 1252 has them as B9 and B3.
        {"ComSuperscriptOne", "COM¹.txt", skipped("COM1.txt"), skipped("COM\xB9.txt")},
        {"LptSuperscriptThree", "lpt³", skipped("lpt3"), skipped("lpt\xB3")},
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
        EXPECT_EQ(r.standard_error,
                  "Skipped " + expected.skipped_as + ": it would be written outside the current directory\n");
        EXPECT_EQ(r.work, Tree{});
    }
    EXPECT_EQ(r.outside, Tree{});
}

INSTANTIATE_TEST_SUITE_P(Cases, Names, ::testing::ValuesIn(name_cases()),
                         [](const auto& info) { return std::string(info.param.label); });

// The limit counts bytes of the code page: ソ takes two in 932 and becomes one "+" in 1252.
// In 1252 the name fits, but Windows creates no path longer than MAX_PATH (260 characters)
// through the narrow calls, so the directories stop short and the file cannot be opened.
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
        std::string path;
        for (int i = 0; i < 216; ++i) path += "+++++++++/";
        EXPECT_EQ(r.exit_status, 255);
        EXPECT_EQ(r.standard_error, "Could not open " + path + "x.txt (No such file or directory)\n");
        EXPECT_EQ(r.work.count("next.txt"), 0u);
    }
    EXPECT_EQ(r.outside, Tree{});
}

TEST_F(WindowsProgram, WildcardsAreNotExpanded) {
    const std::string archive = build_pak({stored_entry("in.txt", contents)});
    Outcome r = run(archive, "*.pak", {{"a.pak", archive}});
    EXPECT_EQ(r.exit_status, 255);
    EXPECT_EQ(r.standard_error, "Could not open *.pak (Invalid argument)\n");
    EXPECT_EQ(r.work, (Tree{{"a.pak", archive}}));
}

// The program sees its command line in the ANSI code page, like every name it opens.
TEST_F(WindowsProgram, ArchivePathIsInTheCodePage) {
    const std::string archive = build_pak({stored_entry("in.txt", contents)});
    Outcome r = run(archive, "アーカイブ.pak", {{"アーカイブ.pak", archive}});
    if (code_page_932()) {
        EXPECT_EQ(r.exit_status, 0);
        EXPECT_EQ(r.standard_error, "");
        EXPECT_EQ(r.work, (Tree{{"アーカイブ.pak", archive}, {"in.txt", contents}}));
    } else {
        EXPECT_EQ(r.exit_status, 255);
        EXPECT_EQ(r.standard_error, "Could not open ?????.pak (Invalid argument)\n");
        EXPECT_EQ(r.work, (Tree{{"アーカイブ.pak", archive}}));
    }
}

}  // namespace
