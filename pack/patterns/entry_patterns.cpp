// entry_patterns.cpp - wildcard matching on entry names.
#include "entry_patterns.h"

#include "platform.h"
#include "wildcard.h"

namespace {

WildcardRules entry_rules() {
    WildcardRules rules = system_wildcard_rules();
    rules.star_crosses_separators = true;
    rules.backslash_separates = true;  // names in archives use either
    return rules;
}

bool is_separator(char16_t c) { return c == u'/' || c == u'\\'; }

std::u16string_view trimmed(std::u16string_view pattern) {
    pattern = without_leading_dot(pattern, entry_rules());
    while (!pattern.empty() && is_separator(pattern.back())) pattern.remove_suffix(1);
    return pattern;
}

}  // namespace

bool pattern_matches(std::u16string_view pattern, std::u16string_view name) {
    const WildcardRules rules = entry_rules();
    pattern = trimmed(pattern);
    if (pattern.empty()) return false;
    if (wildcard_match(pattern, name, rules)) return true;
    std::u16string below(pattern);
    below += u"/*";
    return wildcard_match(below, name, rules);
}

EntryPattern::EntryPattern(std::u16string pattern, std::u16string_view root) : pattern_(std::move(pattern)) {
    root = trimmed(root);
    const std::u16string_view given = trimmed(pattern_);
    if (root.empty() || root == u"." || given.size() <= root.size() + 1 || !is_separator(given[root.size()])) return;
    const WildcardRules rules = entry_rules();
    for (std::size_t i = 0; i < root.size(); ++i) {
        const char16_t a = root[i], b = given[i];
        const bool same = a == b || (is_separator(a) && is_separator(b)) ||
                          (rules.ignore_case && platform::upper_case_unit(a) == platform::upper_case_unit(b));
        // A wildcard in the pattern does not count as part of the root, even where the root has
        // the same character.
        if (!same || b == u'*' || b == u'?' || b == u'[') return;
    }
    below_root_ = std::u16string(given.substr(root.size() + 1));
}

bool EntryPattern::matches(std::u16string_view name) const {
    return pattern_matches(pattern_, name) || (!below_root_.empty() && pattern_matches(below_root_, name));
}
