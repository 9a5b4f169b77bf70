// Wildcard matching on entry names (extract) and on paths below a directory (create), row by
// row. Where this system ignores case and takes "\" as a separator (Windows, where these rows
// also run), the last column holds.
#include <gtest/gtest.h>

#include "entry_patterns.h"
#include "pak_writer.h"
#include "path_patterns.h"
#include "platform.h"
#include "wildcard.h"

namespace {

struct Row {
    const char* pattern;
    const char* name;
    bool matches;
    bool on_windows;
};

bool windows_rules() { return platform::name_rules().ignore_case; }

class Patterns : public ::testing::TestWithParam<Row> {};

TEST_P(Patterns, MatchAsDocumented) {
    const Row& row = GetParam();
    EXPECT_EQ(pattern_matches(testsupport::utf16(row.pattern), testsupport::utf16(row.name)),
              windows_rules() ? row.on_windows : row.matches)
        << row.pattern << " against " << row.name;
}

INSTANTIATE_TEST_SUITE_P(Rows, Patterns, ::testing::Values(
    Row{"a.txt", "a.txt", true, true},
    Row{"a.txt", "b/a.txt", false, false},
    Row{"a.txt", "a.txt2", false, false},
    Row{"d", "d/e/f", true, true},
    Row{"d", "de/f", false, false},
    Row{"d/", "d\\e", true, true},
    Row{"d\\e", "d/e/f", true, true},
    Row{"*", "anything/at/all", true, true},
    Row{"*.txt", "x/y.txt", true, true},
    Row{"*.txt", "x.txt.bak", false, false},
    Row{"?.txt", "a.txt", true, true},
    Row{"?.txt", "ab.txt", false, false},
    Row{"a?b", "a/b", false, false},
    Row{"a*b*c", "aXbYbZc", true, true},
    Row{"a*b*c", "aXbYbZ", false, false},
    Row{"**x", "x", true, true},
    Row{"?", "\xF0\x9F\x98\x80", true, true},  // one character, two code units
    Row{"??", "\xF0\x9F\x98\x80", false, false},
    Row{"", "a", false, false},
    Row{"/", "a", false, false},
    Row{"データ/*", "データ/画像/タイトル.txt", true, true},
    // Sets, as create has them.
    Row{"[a-c].txt", "b.txt", true, true},
    Row{"[!a-c].txt", "b.txt", false, false},
    Row{"[^a-c].txt", "d.txt", true, true},
    Row{"[]x].txt", "].txt", true, true},
    Row{"a[/]b", "a/b", false, false},  // a set never takes a separator
    Row{"[ab", "[ab", true, true},     // no "]": the "[" is itself
    Row{"[\xF0\x9F\x98\x80-\xF0\x9F\x98\x82]", "\xF0\x9F\x98\x81", true, true},
    Row{"画像/背景/背景_00[0-4].bmp", "画像\\背景\\背景_003.bmp", true, true},
    // A leading "./".
    Row{"./a.txt", "a.txt", true, true},
    Row{"././d", "d/e", true, true},
    Row{".//d", "d/e", true, true},
    Row{"./", "a", false, false},
    // Case, where the system ignores it: by upper-casing, so also beyond ASCII.
    Row{"sub", "Sub/x.txt", false, true},
    Row{"*.OGG", "voice/a.ogg", false, true},
    Row{"[A-C]*", "bee", false, true},
    Row{"CAFÉ.TXT", "café.txt", false, true},
    Row{"ß", "SS", false, false}));

// The directory entries are written under, named before an entry's name.
TEST(EntryPattern, TakesTheExtractionRootBeforeTheName) {
    struct Case {
        const char* pattern;
        const char* root;
        const char* name;
        bool matches;
    };
    for (const Case& c : std::vector<Case>{
             {"out/a.txt", "out", "a.txt", true},
             {"out/a.txt", "out", "out/a.txt", true},  // as it stands, too
             {"./out/d", "./out/", "d/e", true},
             {"out\\d", "out", "d/e", true},
             {"a/b/c/d", "a/b/c", "d", true},
             {"out", "out", "a.txt", false},  // the root alone names no entry
             {"outa.txt", "out", "a.txt", false},
             {"o*/a.txt", "out", "a.txt", false},
             {"out/a.txt", "", "a.txt", false},
             {"out/a.txt", ".", "a.txt", false},
         }) {
        EntryPattern pattern(testsupport::utf16(c.pattern), testsupport::utf16(c.root));
        EXPECT_EQ(pattern.matches(testsupport::utf16(c.name)), c.matches)
            << c.pattern << " under " << c.root << " against " << c.name;
    }
}

class PathPatterns : public ::testing::TestWithParam<Row> {};

TEST_P(PathPatterns, MatchAsDocumented) {
    const Row& row = GetParam();
    EXPECT_EQ(matches_pattern(row.pattern, row.name), windows_rules() ? row.on_windows : row.matches)
        << row.pattern << " against " << row.name;
}

// create's paths are relative, with "/" between components, in UTF-8 in these rows.
INSTANTIATE_TEST_SUITE_P(Rows, PathPatterns, ::testing::Values(
    Row{"*.png", "a/b.png", true, true},
    Row{"a/*", "a/b/c", false, false},  // "*" stops at "/" here
    Row{"./a/*", "a/b", true, true},
    Row{"thumbs.db", "x/Thumbs.db", false, true},
    Row{"Sub\\*", "Sub/x.OGG", false, true},
    Row{"sub/*.ogg", "Sub/x.OGG", false, true},
    Row{"[!a-c]*", "Bee", true, false}));

}  // namespace
