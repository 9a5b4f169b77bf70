// Wildcard matching on entry names, row by row.
#include <gtest/gtest.h>

#include "pak_writer.h"
#include "entry_patterns.h"

namespace {

struct Row {
    const char* pattern;
    const char* name;
    bool matches;
};

class Patterns : public ::testing::TestWithParam<Row> {};

TEST_P(Patterns, MatchAsDocumented) {
    const Row& row = GetParam();
    EXPECT_EQ(pattern_matches(testsupport::utf16(row.pattern), testsupport::utf16(row.name)), row.matches)
        << row.pattern << " against " << row.name;
}

INSTANTIATE_TEST_SUITE_P(Rows, Patterns, ::testing::Values(
    Row{"a.txt", "a.txt", true},
    Row{"a.txt", "b/a.txt", false},
    Row{"a.txt", "a.txt2", false},
    Row{"d", "d/e/f", true},
    Row{"d", "de/f", false},
    Row{"d/", "d\\e", true},
    Row{"d\\e", "d/e/f", true},
    Row{"*", "anything/at/all", true},
    Row{"*.txt", "x/y.txt", true},
    Row{"*.txt", "x.txt.bak", false},
    Row{"?.txt", "a.txt", true},
    Row{"?.txt", "ab.txt", false},
    Row{"a?b", "a/b", false},
    Row{"a*b*c", "aXbYbZc", true},
    Row{"a*b*c", "aXbYbZ", false},
    Row{"**x", "x", true},
    Row{"?", "\xF0\x9F\x98\x80", true},  // one character, two code units
    Row{"??", "\xF0\x9F\x98\x80", false},
    Row{"", "a", false},
    Row{"/", "a", false},
    Row{"データ/*", "データ/画像/タイトル.txt", true}));

}  // namespace
