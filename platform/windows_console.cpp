// windows_console.cpp - the standard streams on Windows: the descriptors a process starts
// with, text written to a console in UTF-16 and elsewhere as it is, and the file a console's
// interrupt removes.
#include "platform.h"
#include "utf16.h"
#include "windows_system.h"
#include "windows_text.h"

#include <windows.h>

#include <fcntl.h>
#include <io.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cwchar>

namespace platform {

using namespace windows_system;

void init_process(NameEncoding encoding) {
    for (int fd = 0; fd <= 2; ++fd) {
        const intptr_t handle = _get_osfhandle(fd);
        if (handle != -1 && handle != -2) continue;
        const int null = _open("NUL", _O_RDWR | _O_BINARY);
        // Descriptors are given lowest first, so the null device lands on `fd` itself.
        if (null >= 0 && null != fd) {
            _dup2(null, fd);
            _close(null);
        }
    }
    name_code_page = encoding == NameEncoding::utf8 ? CP_UTF8 : CP_ACP;
    _setmode(_fileno(stdin), _O_BINARY);
    // Both streams are text: lines end in CR LF on each of them alike.
    _setmode(_fileno(stdout), _O_TEXT);
    _setmode(_fileno(stderr), _O_TEXT);
}

namespace {

// The handler runs on a thread of its own while the program goes on; the path waits in a
// fixed buffer and is read only while it is marked complete.
wchar_t interrupt_path[32768];
volatile LONG interrupt_path_set = 0;

BOOL WINAPI remove_on_console_event(DWORD) {
    if (InterlockedCompareExchange(&interrupt_path_set, 0, 0)) DeleteFileW(interrupt_path);
    return FALSE;  // the next handler, in the end the default one, ends the process
}

}  // namespace

void ignore_broken_pipes() {}

void remove_on_interrupt(const std::string& path) {
    InterlockedExchange(&interrupt_path_set, 0);
    if (path.empty()) return;
    const std::wstring name = system_path(path);
    if (name.empty() || name.size() >= sizeof interrupt_path / sizeof interrupt_path[0]) return;
    std::wmemcpy(interrupt_path, name.c_str(), name.size() + 1);
    InterlockedExchange(&interrupt_path_set, 1);
    static bool installed = false;
    if (installed) return;
    installed = SetConsoleCtrlHandler(remove_on_console_event, TRUE) != 0;
}

bool is_terminal_stderr() {
    // _isatty also says yes for NUL and other character devices; only a console has a mode.
    DWORD mode = 0;
    return GetConsoleMode(reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(stderr))), &mode) != 0;
}

bool is_terminal_stdout() {
    DWORD mode = 0;
    return GetConsoleMode(reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(stdout))), &mode) != 0;
}

// Standard output is a text stream for messages; bytes handed over through this descriptor
// (an entry to standard output) are written as they are.
FileHandle standard_output() {
    std::fflush(stdout);
    _setmode(_fileno(stdout), _O_BINARY);
    return _fileno(stdout);
}

namespace {

// Pieces of at most this many UTF-16 units: older consoles refuse writes of 64 KiB and more.
constexpr std::size_t console_piece = 8192;

bool write_console(HANDLE console, std::string_view text) {
    std::wstring units;
    if (!text.empty() && text.size() <= INT_MAX) {
        const int size = static_cast<int>(text.size());
        const int length = MultiByteToWideChar(name_code_page, 0, text.data(), size, nullptr, 0);
        if (length <= 0) return failed_with_last_error();
        units.assign(static_cast<std::size_t>(length), L'\0');
        MultiByteToWideChar(name_code_page, 0, text.data(), size, &units[0], length);
    }
    std::wstring lines;
    lines.reserve(units.size() + units.size() / 16);
    for (std::size_t i = 0; i < units.size(); ++i) {
        if (units[i] == L'\n' && (i == 0 || units[i - 1] != L'\r')) lines += L'\r';
        lines += units[i];
    }
    std::size_t done = 0;
    while (done < lines.size()) {
        std::size_t piece = std::min(lines.size() - done, console_piece);
        // A surrogate pair stays in one piece.
        if (piece < lines.size() - done && is_high_surrogate(static_cast<char16_t>(lines[done + piece - 1])))
            --piece;
        DWORD written = 0;
        if (!WriteConsoleW(console, lines.data() + done, static_cast<DWORD>(piece), &written, nullptr))
            return failed_with_last_error();
        if (written == 0) {
            errno = EIO;
            return false;
        }
        done += written;
    }
    return true;
}

}  // namespace

bool write_text_to(HANDLE handle, std::FILE* file, std::string_view text) {
    DWORD mode = 0;
    if (handle != INVALID_HANDLE_VALUE && GetConsoleMode(handle, &mode)) {
        std::fflush(file);
        return write_console(handle, text);
    }
    return std::fwrite(text.data(), 1, text.size(), file) == text.size();
}

bool write_text(TextStream stream, std::string_view text) {
    std::FILE* file = stream == TextStream::output ? stdout : stderr;
    return write_text_to(reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(file))), file, text);
}

}  // namespace platform
