// windows_rules.h - decisions of the Windows platform layer that need no file system, declared
// for its tests. Only the windows*.cpp files and the Windows unit tests include this file.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform.h"

namespace platform {

// `full`, a fully qualified path as GetFullPathNameW gives it, in the form that the wide calls
// take past 260 characters: C:\x becomes \\?\C:\x and \\server\share\x becomes
// \\?\UNC\server\share\x, with every "/" a "\". A path already in the \\?\ or the \\.\ (device)
// form is left as it is, and so is one that is not fully qualified (relative, "\x" or "C:x").
std::wstring extended_length_path(std::wstring_view full);

// What a node with these attributes is. Only symbolic links and junctions are links, and a
// reparse point whose tag is unknown (0) is taken for one; another reparse point that stands
// for a name elsewhere is `other`, and the rest (cloud placeholders, deduplicated or compressed
// files) are what the attributes say. `reparse_tag` counts only when the attributes name a
// reparse point.
NodeKind kind_from_attributes(std::uint32_t attributes, std::uint32_t reparse_tag);

}  // namespace platform
