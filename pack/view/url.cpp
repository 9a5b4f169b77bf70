// url.cpp - query parameters, percent-encoding and UTF-8 for the view's requests.
#include "url.h"

#include <cstdint>

#include "utf16.h"

namespace {

// Gives -1 for anything but a hex digit, so percent_decode can tell a bad escape from the digit 0.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Does not check `c`: a surrogate or a value past 0x10FFFF would come out as bytes that
// next_code_point refuses, so utf8_from_utf16 replaces lone surrogates first.
void append_utf8(char32_t c, std::string& out) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        // U+20AC, for one, becomes E2 82 AC: its top 4 bits, then two groups of 6.
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

// One character from `utf8` at `i`; false for a byte sequence UTF-8 does not allow.
bool next_code_point(std::string_view utf8, std::size_t& i, char32_t& c) {
    // `i` must be inside `utf8`; it moves past the character only on success.
    const auto lead = static_cast<unsigned char>(utf8[i]);
    if (lead < 0x80) {
        c = lead;
        ++i;
        return true;
    }
    // 0xC0 and 0xC1 could only start overlong forms, and 0xF5 and up only values past 0x10FFFF;
    // like stray continuation bytes they get 0 and are refused.
    const std::size_t extra = lead >= 0xC2 && lead < 0xE0 ? 1 : lead >= 0xE0 && lead < 0xF0 ? 2
                            : lead >= 0xF0 && lead < 0xF5 ? 3 : 0;
    if (extra == 0 || utf8.size() - i <= extra) return false;
    // The mask keeps the lead byte's payload: 5, 4 or 3 bits for 1, 2 or 3 further bytes.
    c = lead & (0x3F >> extra);
    for (std::size_t k = 1; k <= extra; ++k) {
        const auto b = static_cast<unsigned char>(utf8[i + k]);
        if ((b & 0xC0) != 0x80) return false;
        c = (c << 6) | (b & 0x3F);
    }
    // The smallest value that needs each length: E0 80 80 decodes to 0, below 0x800, and is
    // refused as overlong.
    static const char32_t least[] = {0, 0x80, 0x800, 0x10000};
    if (c < least[extra] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return false;
    i += extra + 1;
    return true;
}

}  // namespace

// Leaves '+' alone, since it means a space only in a query. On false, `out` holds what was decoded
// before the bad escape.
bool percent_decode(std::string_view text, std::string& out) {
    out.clear();
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out += text[i];
            continue;
        }
        if (i + 2 >= text.size()) return false;
        const int high = hex_value(text[i + 1]), low = hex_value(text[i + 2]);
        if (high < 0 || low < 0) return false;
        out += static_cast<char>(high * 16 + low);
        i += 2;
    }
    return true;
}

// A malformed escape gives the empty string, the same as an empty path.
std::string target_path(std::string_view target) {
    std::string path;
    if (!percent_decode(target.substr(0, target.find('?')), path)) return "";
    return path;
}

// Adds to `out` without clearing it. When a name repeats, the first value stays, and a name
// without '=' gets an empty value. On false, the parameters before the bad one are already in
// `out`.
bool query_parameters(std::string_view target, std::map<std::string, std::string>& out) {
    const std::size_t mark = target.find('?');
    if (mark == std::string_view::npos) return true;
    std::string_view query = target.substr(mark + 1);
    while (!query.empty()) {
        const std::size_t end = query.find('&');
        std::string part(query.substr(0, end));
        query = end == std::string_view::npos ? std::string_view() : query.substr(end + 1);
        if (part.empty()) continue;
        // Splitting and this replacement come before decoding, so that %26, %3D and %2B end up as
        // plain characters in a name or value.
        for (char& c : part)
            if (c == '+') c = ' ';
        const std::size_t equals = part.find('=');
        std::string name, value;
        if (!percent_decode(std::string_view(part).substr(0, equals), name)) return false;
        if (equals != std::string::npos && !percent_decode(std::string_view(part).substr(equals + 1), value))
            return false;
        out.emplace(std::move(name), std::move(value));
    }
    return true;
}

std::string percent_encode(std::string_view bytes) {
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    for (char ch : bytes) {
        // Unsigned, as a negative char would index outside `digits` below; byte 0xE9 gives %E9.
        const auto c = static_cast<unsigned char>(ch);
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
            c == '_' || c == '~') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += digits[c >> 4];
            out += digits[c & 15];
        }
    }
    return out;
}

bool utf16_from_utf8(std::string_view utf8, std::u16string& out) {
    out.clear();
    for (std::size_t i = 0; i < utf8.size();) {
        char32_t c = 0;
        if (!next_code_point(utf8, i, c)) return false;
        if (c < 0x10000) {
            out += static_cast<char16_t>(c);
        } else {
            // U+1F600 leaves 0xF600, which splits into D83D and DE00.
            c -= 0x10000;
            out += static_cast<char16_t>(0xD800 + (c >> 10));
            out += static_cast<char16_t>(0xDC00 + (c & 0x3FF));
        }
    }
    return true;
}

std::string utf8_from_utf16(std::u16string_view units) {
    std::string out;
    for (std::size_t i = 0; i < units.size(); ++i) {
        if (is_surrogate_pair(units.data(), units.size(), i)) {
            append_utf8(pair_code_point(units[i], units[i + 1]), out);
            ++i;
        } else {
            // A lone surrogate has no UTF-8 form and becomes U+FFFD, so such a name does not
            // convert back to the same units.
            append_utf8(is_surrogate(units[i]) ? 0xFFFD : units[i], out);
        }
    }
    return out;
}

bool parse_count(std::string_view text, std::uint64_t& out) {
    // Eighteen digits, leading zeros included, stay below 10^18, so the sum cannot overflow 64
    // bits.
    if (text.empty() || text.size() > 18) return false;
    out = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        out = out * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return true;
}
