// windows_text.h - how the Windows platform layer writes text to one stream, declared for its
// tests. Only windows_console.cpp and the Windows unit tests include this file.
#pragma once

#include <windows.h>

#include <cstdio>
#include <string_view>

namespace platform {

// write_text's work for the stream `file` whose handle is `handle`: on a console, what `file`
// holds is flushed and `text` is written in UTF-16 with WriteConsoleW, "\n" as CR LF;
// elsewhere `text` goes to `file`, which, as every standard stream here, is in text mode.
bool write_text_to(HANDLE handle, std::FILE* file, std::string_view text);

}  // namespace platform
