// json.h - JSON string literals for names that may hold any code units or bytes.
//
// The output is plain ASCII: every other character is written as a \u escape, so the text is
// valid whatever the names hold and whatever encoding the reader assumes.
#pragma once

#include <string>

// UTF-16 code units; an unpaired surrogate becomes U+FFFD, a pair stays one character.
std::string json_string(const std::u16string& units);

// A narrow string in the locale's encoding; a byte that does not begin a valid character
// becomes U+FFFD.
std::string json_string_narrow(const std::string& narrow);

// Lower-case hexadecimal, two digits per byte.
std::string hex_bytes(const std::string& bytes);
