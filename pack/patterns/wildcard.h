// wildcard.h - the wildcard language both kinds of pattern share (entry_patterns.h for
// extract, path_patterns.h for create), matched on UTF-16 text.
//
// "*" stands for any run of characters, "?" for one character but a separator, "[...]" for
// one character but a separator that is in the set ("[a-z]", "[!~]" or "[^~]" for any other;
// a "]" right after the "[" or the "!" is a member; a "[" without its "]" stands for itself).
// A separator in the pattern matches a separator in the text. Everything else stands for
// itself. A character is a code point: a surrogate pair counts as one.
#pragma once

#include <string>
#include <string_view>

struct WildcardRules {
    bool star_crosses_separators = false;  // "*" may also take "/" (and "\" where it separates)
    bool backslash_separates = false;      // "\" is a separator, the same one as "/"
    bool ignore_case = false;              // letters compare upper-cased, as platform::upper_case_unit does
};

// The rules of this system's file names: which separators and cases it tells apart.
WildcardRules system_wildcard_rules();

// True when the whole of `text` matches the whole of `pattern`. The work is bounded by the
// product of the two lengths.
bool wildcard_match(std::u16string_view pattern, std::u16string_view text, const WildcardRules& rules);

// `pattern` without its leading "./" components (any number of them): "./a/*" is "a/*".
std::u16string_view without_leading_dot(std::u16string_view pattern, const WildcardRules& rules);
