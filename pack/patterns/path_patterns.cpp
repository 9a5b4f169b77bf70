// path_patterns.cpp - matching relative paths against --exclude and --store patterns.
#include "path_patterns.h"

#include "platform.h"
#include "wildcard.h"

namespace {

// The narrow text as UTF-16, character by character; a byte that is no character of the
// locale's encoding stands for itself as 0xDC00 + byte, which no pattern character equals
// unless it is the same byte.
std::u16string units_of(std::string_view narrow) {
    std::u16string out, piece;
    if (platform::utf16_from_narrow(narrow, out)) return out;
    out.clear();
    for (std::size_t i = 0; i < narrow.size();) {
        const std::size_t n = platform::character_length(narrow.data() + i, narrow.size() - i);
        if (platform::utf16_from_narrow(narrow.substr(i, n), piece)) {
            out += piece;
        } else {
            for (std::size_t j = 0; j < n; ++j)
                out.push_back(static_cast<char16_t>(0xDC00 | static_cast<unsigned char>(narrow[i + j])));
        }
        i += n;
    }
    return out;
}

bool match(const std::u16string& pattern, const std::u16string& path, const WildcardRules& rules) {
    std::u16string_view p = without_leading_dot(pattern, rules);
    const bool has_separator =
        p.find(u'/') != std::u16string_view::npos || (rules.backslash_separates && p.find(u'\\') != std::u16string_view::npos);
    if (has_separator) return wildcard_match(p, path, rules);
    std::size_t last = path.rfind(u'/');
    if (rules.backslash_separates) {
        const std::size_t backslash = path.rfind(u'\\');
        if (backslash != std::u16string::npos && (last == std::u16string::npos || backslash > last)) last = backslash;
    }
    return wildcard_match(p, last == std::u16string::npos ? std::u16string_view(path)
                                                         : std::u16string_view(path).substr(last + 1),
                          rules);
}

}  // namespace

bool matches_pattern(std::string_view pattern, std::string_view relative_path) {
    return match(units_of(pattern), units_of(relative_path), system_wildcard_rules());
}

bool matches_any(const std::vector<std::string>& patterns, std::string_view relative_path) {
    const WildcardRules rules = system_wildcard_rules();
    const std::u16string path = units_of(relative_path);
    for (const std::string& pattern : patterns)
        if (match(units_of(pattern), path, rules)) return true;
    return false;
}
