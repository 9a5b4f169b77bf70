// windows_encoding.cpp - names on Windows: narrow names in the process's encoding (the ANSI
// code page or UTF-8) and their UTF-16, entry names narrowed as tolvane spells them, and names
// compared as NTFS compares them, upper-cased unit for unit.
#include "platform.h"
#include "utf16.h"
#include "windows_system.h"

#include <windows.h>

#include <climits>
#include <string>

namespace platform {

using namespace windows_system;

namespace {

constexpr std::size_t name_buffer_size = 4096;

}  // namespace

namespace windows_system {

UINT name_code_page = CP_ACP;

std::wstring wide(std::string_view narrow) {
    if (narrow.empty() || narrow.size() > INT_MAX) return {};
    const int size = static_cast<int>(narrow.size());
    int length = MultiByteToWideChar(name_code_page, 0, narrow.data(), size, nullptr, 0);
    if (length <= 0) return {};
    std::wstring out(static_cast<std::size_t>(length), L'\0');
    MultiByteToWideChar(name_code_page, 0, narrow.data(), size, &out[0], length);
    return out;
}

std::string utf8_from_utf16(const char16_t* units, std::size_t count, bool& replaced) {
    std::string out;
    out.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        std::uint32_t c = units[i];
        if (is_surrogate_pair(units, count, i)) {
            c = pair_code_point(units[i], units[i + 1]);
            ++i;
        } else if (is_surrogate(units[i])) {
            out.push_back('+');
            replaced = true;
            continue;
        }
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
        } else if (c < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (c >> 6)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        } else if (c < 0x10000) {
            out.push_back(static_cast<char>(0xE0 | (c >> 12)));
            out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xF0 | (c >> 18)));
            out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        }
    }
    return out;
}

}  // namespace windows_system

bool names_ignore_case() { return true; }

std::string case_key(const std::string& name) {
    std::wstring units = wide(name);
    const int length = static_cast<int>(units.size());
    std::wstring upper(units.size(), L'\0');
    const bool mapped = length > 0 && LCMapStringW(LOCALE_INVARIANT, LCMAP_UPPERCASE, units.data(), length, &upper[0],
                                                   length) == length;
    if (mapped) units.swap(upper);
    std::string key(name.size(), '\0');
    if (mapped &&
        WideCharToMultiByte(name_code_page, 0, units.data(), static_cast<int>(units.size()), &key[0],
                            static_cast<int>(key.size()), nullptr, nullptr) == static_cast<int>(name.size()))
        return key;
    // Upper case spelt longer or shorter: the letters of ASCII only.
    key = name;
    for (char& c : key)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return key;
}

// WideCharToMultiByte needs nothing opened first.
bool start_name_conversion() { return true; }

std::string narrow_from_utf16(const char16_t* units, std::size_t count) {
    bool replaced = false;
    return narrow_from_utf16(units, count, replaced);
}

namespace {

// The units in the ANSI code page, as tolvane converts entry names: best fit, then "+".
std::string ansi_from_utf16(const char16_t* units, std::size_t count, bool& replaced) {
    // Any name this long needs far more bytes than an OutputPath holds.
    const int length = count > INT_MAX ? INT_MAX : static_cast<int>(count);
    const std::wstring copy(units, units + length);
    const wchar_t* wide = copy.data();
    // The UTF-8 code page refuses a default character; it represents every character anyway.
    const char* default_character = "+";
    int needed = WideCharToMultiByte(CP_ACP, 0, wide, length, nullptr, 0, default_character, nullptr);
    if (needed <= 0 && GetLastError() == ERROR_INVALID_PARAMETER) {
        default_character = nullptr;
        needed = WideCharToMultiByte(CP_ACP, 0, wide, length, nullptr, 0, nullptr, nullptr);
    }
    if (needed <= 0) return {};

    // A code page without a default character cannot say whether it used one.
    BOOL used_default = FALSE;
    BOOL* used = default_character ? &used_default : nullptr;
    char buffer[name_buffer_size] = {};
    std::string narrow;
    if (static_cast<std::size_t>(needed) < name_buffer_size) {
        WideCharToMultiByte(CP_ACP, 0, wide, length, buffer, static_cast<int>(name_buffer_size),
                            default_character, used);
        narrow = buffer;
    } else {
        // Too long to be used; the caller only needs to see that, and how long it is.
        narrow.assign(static_cast<std::size_t>(needed), '\0');
        WideCharToMultiByte(CP_ACP, 0, wide, length, &narrow[0], needed, default_character, used);
    }
    replaced = used_default != FALSE;
    return narrow;
}

}  // namespace

std::string narrow_from_utf16(const char16_t* units, std::size_t count, bool& replaced) {
    replaced = false;
    if (count == 0) return {};
    if (name_code_page == CP_UTF8) return utf8_from_utf16(units, count, replaced);
    return ansi_from_utf16(units, count, replaced);
}

namespace {

// A lead byte with all the continuation bytes it promises is one character.
std::size_t utf8_character_length(const char* text, std::size_t remaining) {
    const auto lead = static_cast<unsigned char>(*text);
    std::size_t length = lead >= 0xF0 && lead <= 0xF4 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC2 ? 2 : 1;
    if (lead >= 0xF5 || length > remaining) return 1;
    for (std::size_t i = 1; i < length; ++i)
        if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) return 1;
    return length;
}

}  // namespace

std::size_t character_length(const char* text, std::size_t remaining) {
    if (name_code_page == CP_UTF8) return utf8_character_length(text, remaining);
    if (remaining < 2 || !IsDBCSLeadByteEx(CP_ACP, static_cast<BYTE>(*text))) return 1;
    // Only a lead byte with a valid trail byte is one character: Windows itself would read a
    // lone lead byte as a character of its own and the byte after it as the next one.
    wchar_t wide[2];
    int made = MultiByteToWideChar(CP_ACP, MB_ERR_INVALID_CHARS, text, 2, wide, 2);
    return made == 1 ? 2 : 1;
}

char native_separator(char separator) { return separator; }

char preferred_separator() { return '\\'; }

ComponentProblem component_problem(std::string_view component) {
    // Judged as Windows will see it: in UTF-16, where no trail byte of a double-byte
    // character can pass for a dot or a colon.
    const std::wstring name = wide(component);
    return windows_component_problem(std::u16string(name.begin(), name.end()));
}

bool utf16_from_narrow(std::string_view narrow, std::u16string& out) {
    out.clear();
    if (narrow.empty()) return true;
    if (narrow.size() > INT_MAX) return false;
    const int size = static_cast<int>(narrow.size());
    int length = MultiByteToWideChar(name_code_page, MB_ERR_INVALID_CHARS, narrow.data(), size, nullptr, 0);
    if (length <= 0) return false;
    std::wstring units(static_cast<std::size_t>(length), L'\0');
    MultiByteToWideChar(name_code_page, MB_ERR_INVALID_CHARS, narrow.data(), size, &units[0], length);
    out.assign(units.begin(), units.end());
    return true;
}

NameRules name_rules() { return {true, true}; }

// The invariant locale's upper case, as Windows documents for comparing file names; it is
// kernel32's, so the programs stay clear of user32.
char16_t upper_case_unit(char16_t unit) {
    const wchar_t c = static_cast<wchar_t>(unit);
    wchar_t upper = c;
    if (LCMapStringW(LOCALE_INVARIANT, LCMAP_UPPERCASE, &c, 1, &upper, 1) != 1) return unit;
    return static_cast<char16_t>(upper);
}

bool component_too_long(std::string_view component) {
    // NTFS and FAT hold components of up to 255 UTF-16 units.
    const std::size_t units = wide(component).size();
    return units > 255 || (units == 0 && component.size() > 255);
}

// Names as NTFS compares them, and as tolvane.exe spells them.

std::string component_key(std::string_view component) {
    const std::wstring name = wide(component);
    if (name.empty() || name.size() > INT_MAX) return std::string(component);
    // Without LCMAP_LINGUISTIC_CASING this is the file system's own upper-casing, one unit
    // for one unit.
    std::wstring upper(name.size(), L'\0');
    const int size = static_cast<int>(name.size());
    if (LCMapStringW(LOCALE_INVARIANT, LCMAP_UPPERCASE, name.data(), size, &upper[0], size) != size)
        return std::string(component);
    const std::u16string units(upper.begin(), upper.end());
    bool replaced = false;
    return utf8_from_utf16(units.data(), units.size(), replaced);
}

bool ansi_spelling(std::u16string_view units, std::string& spelling) {
    if (name_code_page != CP_UTF8 || units.empty()) return false;
    bool replaced = false;
    const std::string ansi = ansi_from_utf16(units.data(), units.size(), replaced);
    if (ansi.empty() || ansi.size() >= name_buffer_size) return false;
    // The file system holds that name in UTF-16, as the ANSI code page reads it back.
    const int size = static_cast<int>(ansi.size());
    const int length = MultiByteToWideChar(CP_ACP, 0, ansi.data(), size, nullptr, 0);
    if (length <= 0) return false;
    std::wstring held(static_cast<std::size_t>(length), L'\0');
    MultiByteToWideChar(CP_ACP, 0, ansi.data(), size, &held[0], length);
    const std::u16string held_units(held.begin(), held.end());
    if (held_units == units) return false;
    spelling = utf8_from_utf16(held_units.data(), held_units.size(), replaced);
    return true;
}

}  // namespace platform
