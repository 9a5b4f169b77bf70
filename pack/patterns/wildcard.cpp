// wildcard.cpp - matching "*", "?" and "[...]" on UTF-16 text.
#include "wildcard.h"

#include "platform.h"
#include "utf16.h"

namespace {

// The code units of the character that starts at `position`: a surrogate pair is one.
std::size_t character_units(std::u16string_view text, std::size_t position) {
    return is_surrogate_pair(text.data(), text.size(), position) ? 2 : 1;
}

char32_t code_point(std::u16string_view text, std::size_t position, std::size_t units) {
    if (units == 1) return text[position];
    return pair_code_point(text[position], text[position + 1]);
}

// Walks pattern and text from the left with one index each, remembering only the latest "*"
// instead of recursing. It holds views and a reference to the rules, so the caller's strings and
// rules must outlive it; wildcard_match uses it as a temporary within one expression.
class Matcher {
public:
    Matcher(std::u16string_view pattern, std::u16string_view text, const WildcardRules& rules)
        : pattern_(pattern), text_(text), rules_(rules) {}

    bool run() const;

private:
    bool separator(char16_t c) const { return c == u'/' || (rules_.backslash_separates && c == u'\\'); }
    // upper_case_unit takes one UTF-16 unit, so characters from U+10000 up compare by exact value.
    char32_t fold(char32_t c) const {
        return rules_.ignore_case && c < 0x10000 ? platform::upper_case_unit(static_cast<char16_t>(c)) : c;
    }
    bool same(char32_t a, char32_t b) const { return a == b || fold(a) == fold(b); }
    // Both tests are needed when case is ignored. Folding lets "[A-C]" take "b", while "[Z-a]"
    // folds to the empty range Z to A and takes "_" only through the unfolded test.
    bool in_range(char32_t c, char32_t low, char32_t high) const {
        return (low <= c && c <= high) || (fold(low) <= fold(c) && fold(c) <= fold(high));
    }
    bool match_set(std::size_t p, char32_t c, bool& matched, std::size_t& end) const;

    std::u16string_view pattern_, text_;
    const WildcardRules& rules_;
};

// Matches the set whose "[" is at pattern_[p] against `c`. Sets `end` to the position after
// its "]"; false when the set has no "]", so that the "[" stands for itself.
bool Matcher::match_set(std::size_t p, char32_t c, bool& matched, std::size_t& end) const {
    std::size_t i = p + 1;
    const bool negate = i < pattern_.size() && (pattern_[i] == u'!' || pattern_[i] == u'^');
    if (negate) ++i;
    bool found = false, first = true;
    while (i < pattern_.size() && (first || pattern_[i] != u']')) {
        first = false;
        std::size_t n = character_units(pattern_, i);
        const char32_t low = code_point(pattern_, i, n);
        i += n;
        char32_t high = low;
        if (i + 1 < pattern_.size() && pattern_[i] == u'-' && pattern_[i + 1] != u']') {
            n = character_units(pattern_, i + 1);
            high = code_point(pattern_, i + 1, n);
            i += 1 + n;
        }
        // The loop goes on after a hit, because `end` is known only once the closing "]" is
        // reached.
        if (in_range(c, low, high)) found = true;
    }
    if (i >= pattern_.size()) return false;
    end = i + 1;
    matched = found != negate;
    return true;
}

// After a failed step the latest "*" takes one more character and the match resumes after
// it. Where "*" stops at separators, a separator it cannot take ends the match: the parts
// before it are matched by then, and no earlier "*" could take it either.
bool Matcher::run() const {
    constexpr std::size_t none = std::u16string_view::npos;
    // `star` is the pattern position after the latest "*", `resume` the text position where its
    // run ends. With "*ab" on "aab" the run starts empty and "a" matches, then "b" fails against
    // the second "a"; `resume` moves to 1 and "ab" matches from there.
    std::size_t p = 0, t = 0, star = none, resume = 0;
    while (t < text_.size()) {
        if (p < pattern_.size() && pattern_[p] == u'*') {
            star = ++p;
            resume = t;
            continue;
        }
        const std::size_t n = character_units(text_, t);
        const char32_t c = code_point(text_, t, n);
        if (p < pattern_.size()) {
            const char16_t head = pattern_[p];
            if (separator(c) || separator(head)) {
                if (separator(c) && separator(head)) {
                    ++p;
                    ++t;
                    continue;
                }
            } else if (head == u'?') {
                ++p;
                t += n;
                continue;
            } else {
                bool matched = false;
                std::size_t end = 0;
                // A closed set that lacks the character fails this step; only an unclosed "[" goes
                // on to the literal comparison, so "[ab" matches "[ab".
                if (head == u'[' && match_set(p, c, matched, end)) {
                    if (matched) {
                        p = end;
                        t += n;
                        continue;
                    }
                } else {
                    const std::size_t m = character_units(pattern_, p);
                    if (same(code_point(pattern_, p, m), c)) {
                        p += m;
                        t += n;
                        continue;
                    }
                }
            }
        }
        if (star == none) return false;
        if (!rules_.star_crosses_separators && separator(text_[resume])) return false;
        // Steps over a whole character, so that the next try does not start inside a surrogate
        // pair.
        resume += character_units(text_, resume);
        t = resume;
        p = star;
    }
    while (p < pattern_.size() && pattern_[p] == u'*') ++p;
    // The text is used up here, so the rest of the pattern must have been stars alone: "a*"
    // matches "a", "a*b" does not.
    return p == pattern_.size();
}

}  // namespace

// star_crosses_separators keeps its default of false here; entry_rules turns it on for archive
// names.
WildcardRules system_wildcard_rules() {
    const platform::NameRules names = platform::name_rules();
    WildcardRules rules;
    rules.backslash_separates = names.backslash_separates;
    rules.ignore_case = names.ignore_case;
    return rules;
}

bool wildcard_match(std::u16string_view pattern, std::u16string_view text, const WildcardRules& rules) {
    return Matcher(pattern, text, rules).run();
}

std::u16string_view without_leading_dot(std::u16string_view pattern, const WildcardRules& rules) {
    auto separator = [&](char16_t c) { return c == u'/' || (rules.backslash_separates && c == u'\\'); };
    // Further separators after the "./" go too, so ".//d" and "././d" both become "d", and "./"
    // becomes empty. ".x" and "../x" stay, as no separator follows their first ".".
    while (pattern.size() >= 2 && pattern[0] == u'.' && separator(pattern[1])) {
        pattern.remove_prefix(2);
        while (!pattern.empty() && separator(pattern[0])) pattern.remove_prefix(1);
    }
    return pattern;
}
