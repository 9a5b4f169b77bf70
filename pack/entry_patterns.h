// entry_patterns.h - choosing entries by name for tolvane-pack extract.
//
// Entry names are matched whole and in UTF-16, so a pattern can choose an entry whose name the
// locale cannot spell; create's --exclude and --store match paths on disk (path_patterns.h).
#pragma once

#include <string_view>

// True when `name`, an entry's name, is chosen by `pattern` (both UTF-16). "/" and "\" are
// the same separator in both. "*" stands for any run of characters, separators included,
// and "?" for one character that is not a separator; everything else stands for itself.
// A pattern that matches a leading part of the name ending at a separator, such as a
// directory's name, chooses everything below it.
bool pattern_matches(std::u16string_view pattern, std::u16string_view name);
