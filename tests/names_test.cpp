// Entry names: conversion into the locale's encoding, the separator walk, the containment
// rule and directory creation, each under the encodings users run with.
#include <gtest/gtest.h>
#include <unistd.h>

#include <clocale>
#include <map>
#include <string>
#include <vector>

#include "locale_guard.h"
#include "names.h"
#include "pak_writer.h"
#include "scratch.h"

namespace {

using testsupport::utf16;

// Checks the entry-name functions table by table: conversion from UTF-16, finding separators,
// judging containment, wording names for messages and creating parent directories. Each test sets
// a locale before it calls the function under test, because the same bytes can divide into
// different characters under another encoding. Conversion and message tests feed in UTF-16 bytes
// made by le_bytes, while the path tests start from bytes already in the locale's encoding. The
// directory tests work inside scratch directories and compare the resulting tree.
constexpr const char* utf8_locale = "C.UTF-8";
// Here a character's second byte can be 0x5C, the ASCII backslash, so a search for separators byte
// by byte would split characters.
constexpr const char* sjis_locale = "ja_JP.SJIS";
// One byte per character: 0x83 is a character of its own here, and a backslash after it separates.
constexpr const char* latin1_locale = "en_US.ISO-8859-1";

// Shifts the low byte out first whatever the host's byte order, so u"a" gives 61 00.
std::string le_bytes(const std::u16string& units) {
    std::string out;
    for (char16_t u : units) {
        out.push_back(static_cast<char>(u & 0xFF));
        out.push_back(static_cast<char>(u >> 8));
    }
    return out;
}

struct ConversionRow {
    const char* locale;
    std::u16string name;
    // Other values go to the conversion unchanged: -1 reads up to the terminator, and 3 ends in
    // the middle of the second unit, which is then dropped.
    std::int64_t byte_length;  // -2: the name's own length in bytes
    std::string expected;
};

// Prints the count of UTF-16 units and not the name, which may hold unpaired surrogates or NUL.
void PrintTo(const ConversionRow& row, std::ostream* os) { *os << row.locale << " #" << row.name.size(); }

class Conversion : public ::testing::TestWithParam<ConversionRow> {};

TEST_P(Conversion, NarrowsIntoTheLocaleEncoding) {
    const ConversionRow& row = GetParam();
    USE_LOCALE(row.locale);
    // The two zero bytes are the terminator that the row with length -1 relies on; the name's own
    // length does not count them.
    std::string source = le_bytes(row.name) + std::string(2, '\0');
    std::int64_t length = row.byte_length == -2 ? static_cast<std::int64_t>(row.name.size() * 2)
                                                : row.byte_length;
    EXPECT_EQ(narrow_from_utf16(source.data(), length), row.expected);
}

// A name ends at its first NUL, even inside the given length. What the encoding cannot hold
// becomes one '+' per character, so a surrogate pair gives one '+' in Shift_JIS, and so does an
// unpaired surrogate in UTF-8. Under "C" the result is still UTF-8.
INSTANTIATE_TEST_SUITE_P(Rows, Conversion, ::testing::Values(
    ConversionRow{utf8_locale, u"a/b.txt", -2, "a/b.txt"},
    ConversionRow{utf8_locale, utf16("画像/x.bin"), -2, "\xE7\x94\xBB\xE5\x83\x8F/x.bin"},
    ConversionRow{utf8_locale, u"", -2, ""},
    ConversionRow{utf8_locale, std::u16string(u"ab\0cd", 5), -2, "ab"},
    ConversionRow{utf8_locale, u"abc", -1, "abc"},
    ConversionRow{utf8_locale, u"abc", 3, "a"},
    ConversionRow{utf8_locale, u"x\xD800y", -2, "x+y"},
    ConversionRow{utf8_locale, u"x\xDC00y", -2, "x+y"},
    ConversionRow{utf8_locale, u"x\xD800", -2, "x+"},
    ConversionRow{utf8_locale, utf16("\xF0\x9F\x98\x80"), -2, "\xF0\x9F\x98\x80"},
    ConversionRow{"C", utf16("é"), -2, "\xC3\xA9"},
    ConversionRow{sjis_locale, utf16("ソ/x.bin"), -2, "\x83\x5C/x.bin"},
    ConversionRow{sjis_locale, utf16("画像"), -2, "\x89\xE6\x91\x9C"},
    ConversionRow{sjis_locale, utf16("é\xF0\x9F\x98\x80"), -2, "++"},
    ConversionRow{sjis_locale, utf16("a\\b"), -2, "a\\b"},
    ConversionRow{latin1_locale, utf16("é/x.bin"), -2, "\xE9/x.bin"},
    ConversionRow{latin1_locale, utf16("ソ"), -2, "+"}));

struct WalkRow {
    const char* locale;
    std::string path;
    // Byte offsets into path, not character counts: in UTF-8 the slash after two three-byte
    // characters is at 6.
    std::vector<std::size_t> separators;
};

// A row's locale and path for its test name, on one line: bytes outside printable ASCII as \xHH.
std::string row_name(const char* locale, const std::string& path) {
    std::string out = std::string(locale) + " ";
    // Unsigned, so that bytes from 0x80 up stay positive in the comparison and as indexes into
    // digits.
    for (unsigned char c : path) {
        if (c >= 0x20 && c < 0x7F) {
            out.push_back(static_cast<char>(c));
        } else {
            const char digits[] = "0123456789ABCDEF";
            // The high half comes first: 0x8F gives digits[8] and digits[15], printed as \x8F.
            out += std::string("\\x") + digits[c >> 4] + digits[c & 15];
        }
    }
    return out;
}

void PrintTo(const WalkRow& row, std::ostream* os) { *os << row_name(row.locale, row.path); }

class Walk : public ::testing::TestWithParam<WalkRow> {};

TEST_P(Walk, SeparatorsAreWholeCharactersOfTheEncoding) {
    USE_LOCALE(GetParam().locale);
    EXPECT_EQ(separator_positions(GetParam().path), GetParam().separators);
}

// In Shift_JIS the bytes 83 5C 5C 83 hold one separator, at 2: the first 5C belongs to a
// character, and the final 83 is a lead byte with nothing after it, which the walk must not read
// past. UTF-8 and Latin-1 rows find the backslash at 1 after the same 83.
INSTANTIATE_TEST_SUITE_P(Rows, Walk, ::testing::Values(
    WalkRow{utf8_locale, "data/bg/title.bmp", {4, 7}},
    WalkRow{utf8_locale, "a\\b/c.txt", {1, 3}},
    WalkRow{utf8_locale, "readme.txt", {}},
    WalkRow{utf8_locale, "a//b.txt", {1, 2}},
    // The last byte of 画 is 0x8F, a Shift_JIS lead byte: the slash after it still separates.
    WalkRow{utf8_locale, "\xE7\x94\xBB\xE5\x83\x8F/x.bin", {6}},
    WalkRow{utf8_locale, "\x83\\x", {1}},
    WalkRow{sjis_locale, "\x83\x5C/x.bin", {2}},
    WalkRow{sjis_locale, "\x83\x5C\\\x83", {2}},
    WalkRow{sjis_locale, "a/\x83", {1}},
    WalkRow{latin1_locale, "\xE9/x.bin", {1}},
    WalkRow{latin1_locale, "\x83\\x", {1}}));

struct ContainmentRow {
    const char* locale;
    std::string path;
    // True when the path must be refused, so the rows with false guard against refusing too much.
    bool breaks;
};

void PrintTo(const ContainmentRow& row, std::ostream* os) { *os << row_name(row.locale, row.path); }

class Containment : public ::testing::TestWithParam<ContainmentRow> {};

TEST_P(Containment, KeepsEveryPathInsideTheWorkingDirectory) {
    USE_LOCALE(GetParam().locale);
    EXPECT_EQ(breaks_containment(GetParam().path), GetParam().breaks) << GetParam().path;
}

// A ".." component breaks the rule even where the path would end up inside, as in "a\\..". Dots
// that are just part of a component do not, and a colon counts as a drive only after a letter, so
// "1:x" passes.
INSTANTIATE_TEST_SUITE_P(Rows, Containment, ::testing::Values(
    ContainmentRow{utf8_locale, "/x", true},
    ContainmentRow{utf8_locale, "\\x", true},
    ContainmentRow{utf8_locale, "C:x", true},
    ContainmentRow{utf8_locale, "z:", true},
    ContainmentRow{utf8_locale, "..", true},
    ContainmentRow{utf8_locale, "../x", true},
    ContainmentRow{utf8_locale, "a/../../x", true},
    ContainmentRow{utf8_locale, "a\\..", true},
    ContainmentRow{utf8_locale, "a/..\\x", true},
    ContainmentRow{utf8_locale, "a..b/x", false},
    ContainmentRow{utf8_locale, "..a/x", false},
    ContainmentRow{utf8_locale, "a/.../x", false},
    ContainmentRow{utf8_locale, "./x", false},
    ContainmentRow{utf8_locale, "1:x", false},
    ContainmentRow{utf8_locale, "", false},
    // 0x83 is no lead byte in UTF-8, so the backslash after it separates a ".." component.
    ContainmentRow{utf8_locale, "\x83\\..\\x", true},
    // In Shift_JIS 83 5C is one character: the component is "ソ..", not "..".
    ContainmentRow{sjis_locale, "\x83\\..\\x", false},
    ContainmentRow{sjis_locale, "\x83\\/../x", true}));

struct WindowsRow {
    const char* name;  // UTF-8
    // What the Windows rule answers; the Linux answer is derived from it in the test.
    ContainmentBreak on_windows;
};

class WindowsNames : public ::testing::TestWithParam<WindowsRow> {};

// Windows' rule holds on any system, for the warnings and test --windows; Linux itself keeps
// every one of these names but the two outside.
TEST_P(WindowsNames, AreJudgedAsWindowsWouldOnAnySystem) {
    // Needed because row.name is also passed on as bytes in the locale's encoding, and the rows
    // are written in UTF-8.
    USE_LOCALE(utf8_locale);
    const WindowsRow& row = GetParam();
    EXPECT_EQ(windows_containment_break(utf16(row.name)), row.on_windows) << row.name;
    // The Linux rule has just two answers for these rows, so the other Windows reasons must all
    // come out as none.
    const bool outside = row.on_windows == ContainmentBreak::outside;
    EXPECT_EQ(containment_break(row.name), outside ? ContainmentBreak::outside : ContainmentBreak::none) << row.name;
}

// A device name stays reserved with an extension, a space before the dot or a trailing dot, and
// "NUL." is reported as reserved, not as ending in a dot. Directories are judged as well as the
// last component, as "save /slot1.dat" shows. A colon after one letter is a drive and therefore
// outside; after "Re" it is a bad character.
INSTANTIATE_TEST_SUITE_P(Rows, WindowsNames, ::testing::Values(
    WindowsRow{"con.txt", ContainmentBreak::reserved_name},
    WindowsRow{"a/Nul .log", ContainmentBreak::reserved_name},
    WindowsRow{"LPT\xC2\xB3", ContainmentBreak::reserved_name},
    WindowsRow{"NUL.", ContainmentBreak::reserved_name},
    WindowsRow{"q?.txt", ContainmentBreak::bad_character},
    WindowsRow{"Re:start.ogg", ContainmentBreak::bad_character},
    WindowsRow{"tab\there", ContainmentBreak::bad_character},
    WindowsRow{"save /slot1.dat", ContainmentBreak::trailing_dot_or_space},
    WindowsRow{"d\\file.", ContainmentBreak::trailing_dot_or_space},
    // A ".." outweighs what comes before it.
    WindowsRow{"con/../x", ContainmentBreak::outside},
    WindowsRow{"C:x", ContainmentBreak::outside},
    WindowsRow{"CONSOLE.txt", ContainmentBreak::none},
    WindowsRow{"COM10", ContainmentBreak::none},
    WindowsRow{"a.con", ContainmentBreak::none},
    WindowsRow{"./x", ContainmentBreak::none},
    WindowsRow{"\xEF\xBC\xA3\xEF\xBC\xAF\xEF\xBC\xAE.txt", ContainmentBreak::none}));  // fullwidth CON

TEST(Containment, LookAlikesAreJudgedAfterConversion) {
    USE_LOCALE(sjis_locale);
    // The yen sign narrows to 0x5C in Shift_JIS, so it acts as a backslash from then on.
    std::u16string name = utf16("..¥x");
    std::string source = le_bytes(name);
    // No terminator is appended here, so the length must be exact: 4 units, 8 bytes.
    OutputPath path = narrow_from_utf16(source.data(), static_cast<std::int64_t>(source.size()));
    EXPECT_EQ(path, "..\\x");
    EXPECT_TRUE(breaks_containment(path));
}

struct ShownRow {
    const char* locale;
    std::u16string name;
    // The converted path, followed by the exact name in parentheses and quotes where the two
    // differ.
    std::string shown;
};

void PrintTo(const ShownRow& row, std::ostream* os) { *os << row.locale << " " << row.shown; }

class ShownName : public ::testing::TestWithParam<ShownRow> {};

// Messages add the exact name only where the converted path does not spell it.
TEST_P(ShownName, AddsTheExactNameWhereTheConvertedPathDiffers) {
    const ShownRow& row = GetParam();
    USE_LOCALE(row.locale);
    const std::string bytes = le_bytes(row.name);
    EntryRecord record;
    // Counted in UTF-16 units, not bytes.
    record.name_length = static_cast<std::uint32_t>(row.name.size());
    // The record points into bytes and owns nothing, so bytes must outlive the call.
    record.name = reinterpret_cast<const unsigned char*>(bytes.data());
    EXPECT_EQ(shown_entry_name(record), row.shown);
}

INSTANTIATE_TEST_SUITE_P(Rows, ShownName, ::testing::Values(
    ShownRow{utf8_locale, u"data\\A.txt", "data\\A.txt"},
    ShownRow{utf8_locale, utf16("データ/挨拶.txt"), "データ/挨拶.txt"},
    ShownRow{utf8_locale, u"a\xD800.txt", "a+.txt (\"a\\uD800.txt\")"},
    ShownRow{utf8_locale, std::u16string(u"b.txt\0x\x01", 8), "b.txt (\"b.txt\\x00x\\x01\")"},
    ShownRow{utf8_locale, u"tab\t\"q\"", "tab\\x09\"q\""},
    ShownRow{latin1_locale, utf16("ソ\\café.txt"), "+\\caf\xE9.txt (\"\\u30BD\\\\caf\xE9.txt\")"},
    ShownRow{latin1_locale, utf16("\xF0\x9F\x98\x80\xC2\x85.txt"), "+\x85.txt (\"\\uD83D\\uDE00\\u0085.txt\")"},
    ShownRow{sjis_locale, utf16("é/ソ.txt"), "+/\x83\x5C.txt (\"\\u00E9/\x83\x5C.txt\")"}));

TEST(NativePath, SeparatorBackslashesBecomeSlashes) {
    {
        USE_LOCALE(utf8_locale);
        EXPECT_EQ(native_path("a\\b/c.txt"), "a/b/c.txt");
    }
    {
        USE_LOCALE(sjis_locale);
        // The bytes are 83 5C 5C 78: the first 5C is the second half of a character and must
        // survive, the second is a separator.
        EXPECT_EQ(native_path("\x83\\\\x"), "\x83\\/x");
    }
}

struct DirectoryRow {
    const char* locale;
    std::string path;
    // Relative path to "<dir>", the form snapshot gives, so a stray file or an extra directory
    // also fails the comparison.
    std::map<std::string, std::string> tree;
};

void PrintTo(const DirectoryRow& row, std::ostream* os) { *os << row_name(row.locale, row.path); }

class ParentDirectories : public ::testing::TestWithParam<DirectoryRow> {};

TEST_P(ParentDirectories, CreatesEveryDirectoryButTheLastComponent) {
    USE_LOCALE(GetParam().locale);
    testsupport::ScratchDir dir;
    {
        testsupport::WorkingDirectory in(dir.path());
        // The path is relative, so this must run inside the scratch directory.
        ensure_parent_directories(GetParam().path);
        ensure_parent_directories(GetParam().path);  // existing directories are fine
    }
    EXPECT_EQ(testsupport::snapshot(dir.path()), GetParam().tree);

    // A fresh directory, because in the first one the cache would find everything already made and
    // the comparison would prove nothing.
    testsupport::ScratchDir cached;
    {
        testsupport::WorkingDirectory in(cached.path());
        DirectoryCache cache;
        platform::OutputDirectory here;
        cache.ensure_parent_directories(GetParam().path, here);
        // The repeated call must leave the tree as it was, now with the directories known to the
        // cache.
        cache.ensure_parent_directories(GetParam().path, here);
    }
    EXPECT_EQ(testsupport::snapshot(cached.path()), GetParam().tree);
}

TEST(DirectoryCache, TellsWhichDirectoriesEachCallMade) {
    USE_LOCALE(utf8_locale);
    testsupport::ScratchDir dir;
    testsupport::WorkingDirectory in(dir.path());
    // Made without the cache, so the cache must discover that it exists and not report it as made.
    testsupport::make_dirs("old");
    DirectoryCache cache;
    platform::OutputDirectory here;
    using Made = std::vector<std::string>;
    Made made;
    cache.ensure_parent_directories("new/deeper/x", here, &made);
    // Parents are listed before their children, the order in which they have to be created.
    EXPECT_EQ(made, (Made{"new", "new/deeper"}));
    made.clear();
    cache.ensure_parent_directories("old/y", here, &made);
    // The same directory spelled with a backslash must not be reported a second time.
    cache.ensure_parent_directories("new\\deeper/z", here, &made);
    EXPECT_EQ(made, Made{});
    // Once forgotten, a directory removed in the meantime is made again.
    ASSERT_EQ(rmdir("new/deeper"), 0);
    cache.forget();
    cache.ensure_parent_directories("new/deeper/x", here, &made);
    // "new" was forgotten too but still exists, so just the removed directory is reported.
    EXPECT_EQ(made, Made{"new/deeper"});
}

TEST(DirectoryCache, MakesEachDirectoryOfARunOnce) {
    USE_LOCALE(utf8_locale);
    testsupport::ScratchDir dir;
    testsupport::WorkingDirectory in(dir.path());
    DirectoryCache cache;
    platform::OutputDirectory here;
    cache.ensure_parent_directories("a/b/c/x", here);
    cache.ensure_parent_directories("a\\b/y", here);
    cache.ensure_parent_directories("a/d\\e/z", here);
    cache.ensure_parent_directories("f/w", here);
    // Known to the cache, so not made again: it stays gone.
    ASSERT_EQ(rmdir("a/b/c"), 0);
    // The path is spelled with backslashes and comes after three others, so the cache has to
    // recognize a directory whatever its separators and remember more than the latest path.
    cache.ensure_parent_directories("a\\b\\c/v", here);
    // The absence of "a/b/c" is the proof: a cache that looked at the disk again would have put it
    // back.
    EXPECT_EQ(testsupport::snapshot(dir.path()),
              (std::map<std::string, std::string>{{"a", "<dir>"}, {"a/b", "<dir>"}, {"a/d", "<dir>"},
                                                  {"a/d/e", "<dir>"}, {"f", "<dir>"}}));
}

// An empty component, as in "a//b.txt", adds no directory, and a path without separators makes
// none. In Shift_JIS the directory 83 5C is one name, although it contains the backslash byte.
INSTANTIATE_TEST_SUITE_P(Rows, ParentDirectories, ::testing::Values(
    DirectoryRow{utf8_locale, "data/bg/title.bmp", {{"data", "<dir>"}, {"data/bg", "<dir>"}}},
    DirectoryRow{utf8_locale, "a\\b/c.txt", {{"a", "<dir>"}, {"a/b", "<dir>"}}},
    DirectoryRow{utf8_locale, "readme.txt", {}},
    DirectoryRow{utf8_locale, "a//b.txt", {{"a", "<dir>"}}},
    DirectoryRow{utf8_locale, "", {}},
    DirectoryRow{utf8_locale, "\xE7\x94\xBB\xE5\x83\x8F/x.bin", {{"\xE7\x94\xBB\xE5\x83\x8F", "<dir>"}}},
    DirectoryRow{sjis_locale, "\x83\x5C/x.bin", {{"\x83\x5C", "<dir>"}}},
    DirectoryRow{latin1_locale, "\xE9/x.bin", {{"\xE9", "<dir>"}}}));

}  // namespace
