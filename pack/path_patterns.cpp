// path_patterns.cpp - matching relative paths against --exclude and --store patterns.
#include "path_patterns.h"

#include "platform.h"

namespace {

// Decides whether a relative path is chosen by wildcard patterns, working on bytes in the locale's
// encoding. Patterns are tried in order until one matches, and a pattern without "/" sees only the
// path's last component. A single loop then walks pattern and text together, keeping one point to
// return to for the latest "*". The text advances by whole characters, so that "?" takes all the
// bytes of a multibyte character at once.
std::size_t char_length(std::string_view s, std::size_t at) {
    return platform::character_length(s.data() + at, s.size() - at);
}

// Matches the set that starts after the "[" at pattern[p] against the character `c`. Sets
// `end` to the position after its "]"; false when the set has no "]", so that "[" is literal.
bool match_set(std::string_view pattern, std::size_t p, std::string_view c, bool& matched, std::size_t& end) {
    std::size_t i = p + 1;
    bool negate = i < pattern.size() && (pattern[i] == '!' || pattern[i] == '^');
    if (negate) ++i;
    matched = false;
    bool first = true;
    // `first` lets a "]" right after the "[" or the negation be a member, so "[]x]" holds "]" and
    // "x".
    while (i < pattern.size() && (first || pattern[i] != ']')) {
        first = false;
        std::string_view low = pattern.substr(i, char_length(pattern, i));
        i += low.size();
        std::string_view high = low;
        // A "-" just before the "]" is a member and forms no range: "[a-]" holds "a" and "-".
        if (i + 1 < pattern.size() && pattern[i] == '-' && pattern[i + 1] != ']') {
            high = pattern.substr(i + 1, char_length(pattern, i + 1));
            i += 1 + high.size();
        }
        if (low <= c && c <= high) matched = true;
    }
    if (i >= pattern.size()) return false;
    end = i + 1;
    matched = matched != negate;
    return true;
}

bool match(std::string_view pattern, std::string_view text) {
    std::size_t p = 0, t = 0;
    std::size_t star_p = std::string_view::npos, star_t = 0;
    while (t < text.size()) {
        if (p < pattern.size() && pattern[p] == '*') {
            star_p = ++p;
            star_t = t;
            continue;
        }
        const std::size_t n = char_length(text, t);
        std::string_view c = text.substr(t, n);
        // When the text has "/", "?" and sets are passed over, negated sets too; only a "/" in the
        // pattern can take it as a step.
        if (p < pattern.size() && c != "/") {
            bool matched = false;
            std::size_t end = 0;
            if (pattern[p] == '?') {
                ++p;
                t += n;
                continue;
            }
            // A closed set without the character falls through to the backtracking; only an
            // unclosed "[" is compared as itself.
            if (pattern[p] == '[' && match_set(pattern, p, c, matched, end)) {
                if (matched) {
                    p = end;
                    t += n;
                    continue;
                }
            } else if (pattern.substr(p, n) == c) {
                p += n;
                t += n;
                continue;
            }
        } else if (p < pattern.size() && pattern[p] == '/' && c == "/") {
            ++p;
            ++t;
            continue;
        }
        // Backtrack: the last "*" takes one more character, never a "/".
        if (star_p == std::string_view::npos || text[star_t] == '/') return false;
        star_t += char_length(text, star_t);
        t = star_t;
        p = star_p;
    }
    while (p < pattern.size() && pattern[p] == '*') ++p;
    return p == pattern.size();
}

}  // namespace

bool matches_pattern(std::string_view pattern, std::string_view relative_path) {
    if (pattern.find('/') != std::string_view::npos) return match(pattern, relative_path);
    std::size_t slash = relative_path.rfind('/');
    return match(pattern, slash == std::string_view::npos ? relative_path : relative_path.substr(slash + 1));
}

bool matches_any(const std::vector<std::string>& patterns, std::string_view relative_path) {
    for (const std::string& pattern : patterns)
        if (matches_pattern(pattern, relative_path)) return true;
    return false;
}
