// json.cpp - escaping names for JSON.
#include "json.h"

#include "platform.h"
#include "utf16.h"

namespace {

// Builds quoted, pure ASCII JSON strings from UTF-16 or locale-encoded names, and lower-case hex
// from raw bytes. Both string functions go through append_units, which settles surrogates before
// append_unit escapes each unit. What cannot be decoded becomes U+FFFD, so such a name cannot be
// recovered from its JSON.
const char digits[] = "0123456789abcdef";

void append_unit(std::string& out, char16_t unit) {
    switch (unit) {
        case u'"': out += "\\\""; return;
        case u'\\': out += "\\\\"; return;
        case u'\n': out += "\\n"; return;
        case u'\t': out += "\\t"; return;
        case u'\r': out += "\\r"; return;
        default: break;
    }
    if (unit >= 0x20 && unit < 0x7F) {
        out.push_back(static_cast<char>(unit));
        return;
    }
    out += "\\u";
    for (int shift = 12; shift >= 0; shift -= 4) out.push_back(digits[(unit >> shift) & 0xF]);
}

void append_units(std::string& out, const std::u16string& units) {
    for (std::size_t i = 0; i < units.size(); ++i) {
        char16_t u = units[i];
        if (is_surrogate_pair(units.data(), units.size(), i)) {
            append_unit(out, u);
            append_unit(out, units[++i]);
        } else if (is_surrogate(u)) {
            append_unit(out, 0xFFFD);
        } else {
            append_unit(out, u);
        }
    }
}

}  // namespace

std::string json_string(const std::u16string& units) {
    std::string out = "\"";
    append_units(out, units);
    return out + "\"";
}

std::string json_string_narrow(const std::string& narrow) {
    std::string out = "\"";
    std::u16string units;
    if (platform::utf16_from_narrow(narrow, units)) {
        append_units(out, units);
        return out + "\"";
    }
    // The conversion of the whole name failed, so it is redone character by character and only the
    // unreadable ones are replaced. The loop ends only if n is at least 1.
    for (std::size_t i = 0; i < narrow.size();) {
        std::size_t n = platform::character_length(narrow.data() + i, narrow.size() - i);
        if (platform::utf16_from_narrow(std::string_view(narrow).substr(i, n), units))
            append_units(out, units);
        else
            append_unit(out, 0xFFFD);
        i += n;
    }
    return out + "\"";
}

std::string hex_bytes(const std::string& bytes) {
    std::string out;
    out.reserve(2 * bytes.size());
    // Unsigned, so that b >> 4 stays within 0 to 15: 0xE9 gives "e9".
    for (unsigned char b : bytes) {
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 0xF]);
    }
    return out;
}
