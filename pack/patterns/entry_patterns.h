// entry_patterns.h - choosing entries by name for tolvane-pack extract.
//
// Entry names are matched whole and in UTF-16, so a pattern can choose an entry whose name the
// locale cannot spell; create's --exclude and --store match paths on disk (path_patterns.h).
// Both speak the language of wildcard.h.
#pragma once

#include <string>
#include <string_view>

// True when `name`, an entry's name, is chosen by `pattern` (both UTF-16). "/" and "\" are
// the same separator in both, and "*" takes separators too, so "*.bmp" chooses every
// bitmap at any depth. A leading "./" is dropped. A pattern that matches a leading part of
// the name ending at a separator, such as a directory's name, chooses everything below it.
// Where the system ignores case in names (Windows), so does the match.
bool pattern_matches(std::u16string_view pattern, std::u16string_view name);

// One pattern of the command line, with the directory the entries are written under (-C
// DIR; empty for the current one). A pattern that starts with DIR and a separator, as one
// copied from the extracted tree would, chooses as the rest of it does, besides as it stands.
class EntryPattern {
public:
    EntryPattern(std::u16string pattern, std::u16string_view root);
    bool matches(std::u16string_view name) const;

private:
    std::u16string pattern_;
    std::u16string below_root_;  // empty when the pattern does not start with the root
};
