// windows_rules.cpp - the Windows platform layer's decisions that need no file system.
#include "windows_rules.h"

#include <windows.h>

namespace platform {

namespace {

bool is_separator(wchar_t c) { return c == L'\\' || c == L'/'; }

bool is_ascii_letter(wchar_t c) { return (c >= L'A' && c <= L'Z') || (c >= L'a' && c <= L'z'); }

std::wstring with_backslashes(std::wstring_view path) {
    std::wstring out(path);
    for (wchar_t& c : out)
        if (c == L'/') c = L'\\';
    return out;
}

}  // namespace

std::wstring extended_length_path(std::wstring_view full) {
    const bool drive = full.size() >= 3 && is_ascii_letter(full[0]) && full[1] == L':' && is_separator(full[2]);
    if (drive) return L"\\\\?\\" + with_backslashes(full);
    const bool two_separators = full.size() >= 3 && is_separator(full[0]) && is_separator(full[1]);
    if (!two_separators) return std::wstring(full);
    // \\?\ names the path as it stands and \\.\ a device: both are past the length limit.
    const bool named_space = (full[2] == L'?' || full[2] == L'.') && (full.size() == 3 || is_separator(full[3]));
    if (named_space || is_separator(full[2])) return std::wstring(full);
    return L"\\\\?\\UNC\\" + with_backslashes(full.substr(2));
}

NodeKind kind_from_attributes(std::uint32_t attributes, std::uint32_t reparse_tag) {
    if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) {
        // No tag is 0: a reparse point that shows none (as Wine's links do) may be a link.
        if (reparse_tag == IO_REPARSE_TAG_SYMLINK || reparse_tag == IO_REPARSE_TAG_MOUNT_POINT || reparse_tag == 0)
            return NodeKind::symbolic_link;
        // The tag's name-surrogate bit: what is there stands for something elsewhere.
        if (reparse_tag & 0x20000000u) return NodeKind::other;
    }
    if (attributes & FILE_ATTRIBUTE_DIRECTORY) return NodeKind::directory;
    if (attributes & FILE_ATTRIBUTE_DEVICE) return NodeKind::other;
    return NodeKind::regular;
}

}  // namespace platform
