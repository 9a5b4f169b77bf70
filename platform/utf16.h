// utf16.h - surrogates in UTF-16 text.
#pragma once

#include <cstddef>

inline bool is_high_surrogate(char16_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
inline bool is_low_surrogate(char16_t unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }
inline bool is_surrogate(char16_t unit) { return unit >= 0xD800 && unit <= 0xDFFF; }

// Whether the units at `position` of `count` are a high surrogate and the low one after it.
inline bool is_surrogate_pair(const char16_t* units, std::size_t count, std::size_t position) {
    return position + 1 < count && is_high_surrogate(units[position]) &&
           is_low_surrogate(units[position + 1]);
}

// The code point a surrogate pair stands for.
inline char32_t pair_code_point(char16_t high, char16_t low) {
    return 0x10000 + ((char32_t(high) - 0xD800) << 10) + (char32_t(low) - 0xDC00);
}
