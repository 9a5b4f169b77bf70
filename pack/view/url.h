// url.h - the pieces of an address the view's requests carry, and the text conversions they
// need: query parameters, percent-encoding, UTF-8 and UTF-16.
#pragma once

#include <map>
#include <string>
#include <string_view>

// The part of `target` before "?", percent-decoded; empty when it does not decode.
std::string target_path(std::string_view target);

// The query's parameters, percent-decoded, "+" taken as a space; a name given twice keeps
// its first value. False when a part does not decode.
bool query_parameters(std::string_view target, std::map<std::string, std::string>& out);

// "%XX" escapes decoded; false for a "%" not followed by two hexadecimal digits.
bool percent_decode(std::string_view text, std::string& out);

// Every byte but the unreserved characters of RFC 3986 as "%XX".
std::string percent_encode(std::string_view bytes);

// False for bytes that are not UTF-8 (overlong forms and surrogates included).
bool utf16_from_utf8(std::string_view utf8, std::u16string& out);

// An unpaired surrogate becomes U+FFFD.
std::string utf8_from_utf16(std::u16string_view units);

// A non-negative decimal number of at most 18 digits, all of `text`; false otherwise.
bool parse_count(std::string_view text, std::uint64_t& out);
