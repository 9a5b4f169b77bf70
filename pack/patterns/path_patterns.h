// path_patterns.h - the patterns of create's --exclude and --store.
//
// The language of wildcard.h, with "*" stopping at "/": "*" stands for any run of characters
// but "/", "?" for one character but "/", and "[...]" for one character of a set ("[a-z]",
// "[!~]"). A pattern with a "/" is matched against the whole path relative to the packed
// directory, with "/" between components; one without is matched against the last component
// alone, at any depth. A leading "./" is dropped. Where the system ignores case in names and
// takes "\" as a separator (Windows), so do the patterns. Matching is by whole characters of
// the locale's encoding.
#pragma once

#include <string>
#include <string_view>
#include <vector>

bool matches_pattern(std::string_view pattern, std::string_view relative_path);

// True when any of `patterns` matches.
bool matches_any(const std::vector<std::string>& patterns, std::string_view relative_path);
