// entry_patterns.cpp - wildcard matching on entry names.
#include "entry_patterns.h"

#include <string>

namespace {

bool is_separator(char16_t c) { return c == u'/' || c == u'\\'; }
bool is_high_surrogate(char16_t c) { return c >= 0xD800 && c <= 0xDBFF; }
bool is_low_surrogate(char16_t c) { return c >= 0xDC00 && c <= 0xDFFF; }

// The code units of the character that starts at `position`: a surrogate pair is one.
std::size_t character_units(std::u16string_view text, std::size_t position) {
    return is_high_surrogate(text[position]) && position + 1 < text.size() &&
                   is_low_surrogate(text[position + 1])
               ? 2
               : 1;
}

bool same_unit(char16_t a, char16_t b) { return a == b || (is_separator(a) && is_separator(b)); }

// The whole of `name` against the whole of `pattern`. After a "*" fails, the match resumes
// one character further on from it; only the latest "*" needs to be retried, so the work
// stays within the product of the two lengths.
bool whole_match(std::u16string_view pattern, std::u16string_view name) {
    std::size_t p = 0, n = 0;
    std::size_t star = std::u16string_view::npos, resume = 0;
    while (n < name.size()) {
        if (p < pattern.size() && pattern[p] == u'*') {
            star = p++;
            resume = n;
        } else if (p < pattern.size() && pattern[p] == u'?' && !is_separator(name[n])) {
            ++p;
            n += character_units(name, n);
        } else if (p < pattern.size() && pattern[p] != u'?' && same_unit(pattern[p], name[n])) {
            ++p;
            ++n;
        } else if (star != std::u16string_view::npos) {
            p = star + 1;
            resume += character_units(name, resume);
            n = resume;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == u'*') ++p;
    return p == pattern.size();
}

}  // namespace

bool pattern_matches(std::u16string_view pattern, std::u16string_view name) {
    while (!pattern.empty() && is_separator(pattern.back())) pattern.remove_suffix(1);
    if (pattern.empty()) return false;
    if (whole_match(pattern, name)) return true;
    std::u16string below(pattern);
    below += u"/*";
    return whole_match(below, name);
}
