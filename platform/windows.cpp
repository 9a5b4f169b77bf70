// windows.cpp - the platform layer for Windows, through the C run-time's descriptor calls.
//
// File names are narrow strings in the encoding init_process chose: the ANSI code page
// (CP_ACP) or UTF-8. They become UTF-16 here, and only here, for the wide calls, so a name in
// UTF-8 reaches the file system exactly. Every descriptor is in binary mode, standard error
// aside, which is a text stream as on every Windows console program.
#include "platform.h"

#include <windows.h>

#include <shellapi.h>

#include <direct.h>
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <mutex>
#include <utility>

// The command line reaches main as typed: no wildcard expansion.
extern "C" {
int _dowildcard = 0;
}

namespace platform {

namespace {

constexpr int archive_flags = _O_RDONLY | _O_BINARY;
constexpr int output_flags = _O_WRONLY | _O_CREAT | _O_TRUNC | _O_BINARY;
constexpr int output_permission = _S_IREAD | _S_IWRITE;
static_assert(archive_flags == 0x8000, "the archive is opened read-only in binary mode");
static_assert(output_flags == 0x8301, "outputs are opened write-only, created, truncated, binary");
static_assert(output_permission == 0x180, "outputs are created readable and writable");

// _read and _write take an unsigned count but report it as an int.
constexpr std::size_t largest_transfer = INT_MAX;

constexpr std::size_t name_buffer_size = 4096;

// The encoding of every narrow name in this process: CP_ACP or CP_UTF8.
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

// Arguments that the ANSI code page spells only approximately, by that spelling.
std::vector<std::pair<std::string, std::wstring>> inexact_arguments;

// The file system's name for `path`: an argument's exact name where the code page could not
// spell it.
std::wstring wide_name(const std::string& path) {
    for (const auto& [spelling, exact] : inexact_arguments)
        if (spelling == path) return exact;
    return wide(path);
}

int errno_from(DWORD error) {
    switch (error) {
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND:
        case ERROR_INVALID_DRIVE:
        case ERROR_BAD_NETPATH:
            return ENOENT;
        case ERROR_ACCESS_DENIED:
        case ERROR_SHARING_VIOLATION:
        case ERROR_LOCK_VIOLATION:
        case ERROR_WRITE_PROTECT:
            return EACCES;
        case ERROR_FILE_EXISTS:
        case ERROR_ALREADY_EXISTS:
            return EEXIST;
        case ERROR_DISK_FULL:
        case ERROR_HANDLE_DISK_FULL:
            return ENOSPC;
        case ERROR_NOT_ENOUGH_MEMORY:
        case ERROR_OUTOFMEMORY:
            return ENOMEM;
        case ERROR_DIRECTORY:
            return ENOTDIR;
        case ERROR_NOT_SAME_DEVICE:
            return EXDEV;
        default:
            return EINVAL;
    }
}

// Sets errno from the thread's last Win32 error and returns false, for the calls made
// outside the run-time.
bool failed_with_last_error() {
    errno = errno_from(GetLastError());
    return false;
}

}  // namespace

void init_process(NameEncoding encoding) {
    name_code_page = encoding == NameEncoding::utf8 ? CP_UTF8 : CP_ACP;
    _setmode(_fileno(stdin), _O_BINARY);
    _setmode(_fileno(stdout), _O_BINARY);
    _setmode(_fileno(stderr), _O_TEXT);
}

FileHandle open_for_reading(const std::string& path) { return _wopen(wide_name(path).c_str(), archive_flags); }

FileHandle create_for_writing(const std::string& path) {
    return _wopen(wide(path).c_str(), output_flags, output_permission);
}

std::int64_t file_size(FileHandle file) { return _lseeki64(file, 0, SEEK_END); }

std::int64_t read_at(FileHandle file, std::uint64_t offset, void* buffer, std::size_t size) {
    if (offset > static_cast<std::uint64_t>(INT64_MAX)) {
        errno = EINVAL;
        return -1;
    }
    // The seek and the reads share the descriptor's one file position, and the extractor
    // reads ahead on a second thread: each positioned read is done whole under one lock.
    static std::mutex position_lock;
    std::lock_guard<std::mutex> lock(position_lock);
    if (_lseeki64(file, static_cast<__int64>(offset), SEEK_SET) < 0) return -1;
    auto* out = static_cast<unsigned char*>(buffer);
    std::size_t done = 0;
    while (done < size) {
        std::size_t want = size - done < largest_transfer ? size - done : largest_transfer;
        int got = _read(file, out + done, static_cast<unsigned>(want));
        if (got < 0) return -1;
        if (got == 0) break;
        done += static_cast<std::size_t>(got);
    }
    return static_cast<std::int64_t>(done);
}

bool write_all(FileHandle file, const void* data, std::size_t size) {
    auto* in = static_cast<const unsigned char*>(data);
    while (size > 0) {
        std::size_t want = size < largest_transfer ? size : largest_transfer;
        int put = _write(file, in, static_cast<unsigned>(want));
        if (put < 0) return false;
        if (put == 0) {
            errno = ENOSPC;
            return false;
        }
        in += put;
        size -= static_cast<std::size_t>(put);
    }
    return true;
}

int close_file(FileHandle file) { return _close(file) == 0 ? 0 : -1; }

CopyStatus copy_range(FileHandle source, std::uint64_t offset, FileHandle target,
                      std::uint64_t size) {
    return copy_through_buffer(source, offset, target, size);
}

bool remove_file(const std::string& path) { return _wunlink(wide(path).c_str()) == 0; }

bool may_be_same_file(FileHandle file, const std::string& path) {
    BY_HANDLE_FILE_INFORMATION open_file, named;
    HANDLE handle = reinterpret_cast<HANDLE>(_get_osfhandle(file));
    if (handle == INVALID_HANDLE_VALUE || !GetFileInformationByHandle(handle, &open_file)) return true;
    // Opening for no access at all still identifies the file, whatever its sharing mode.
    HANDLE other = CreateFileW(wide(path).c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                               nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (other == INVALID_HANDLE_VALUE) {
        DWORD error = GetLastError();
        return error != ERROR_FILE_NOT_FOUND && error != ERROR_PATH_NOT_FOUND;
    }
    bool known = GetFileInformationByHandle(other, &named) != 0;
    CloseHandle(other);
    if (!known) return true;
    return open_file.dwVolumeSerialNumber == named.dwVolumeSerialNumber &&
           open_file.nFileIndexHigh == named.nFileIndexHigh &&
           open_file.nFileIndexLow == named.nFileIndexLow;
}

void* allocate_pages(std::size_t size) { return std::malloc(size); }

void free_pages(void* block, std::size_t) { std::free(block); }

bool make_directory(const std::string& path) { return _wmkdir(wide(path).c_str()) == 0; }

bool path_exists(const std::string& path) {
    return GetFileAttributesW(wide(path).c_str()) != INVALID_FILE_ATTRIBUTES;
}

bool is_symbolic_link(const std::string& path) {
    const DWORD attributes = GetFileAttributesW(wide(path).c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}

bool change_directory(const std::string& path) { return _wchdir(wide_name(path).c_str()) == 0; }

unsigned usable_processors() {
    DWORD_PTR process = 0, system = 0;
    if (!GetProcessAffinityMask(GetCurrentProcess(), &process, &system) || process == 0) return 1;
    unsigned count = 0;
    for (; process != 0; process &= process - 1) ++count;
    return count;
}

int last_error() { return errno; }

std::string error_text(int error) { return std::strerror(error); }

std::string narrow_from_utf16(const char16_t* units, std::size_t count) {
    bool replaced = false;
    return narrow_from_utf16(units, count, replaced);
}

namespace {

bool is_high_surrogate(char16_t u) { return u >= 0xD800 && u <= 0xDBFF; }
bool is_low_surrogate(char16_t u) { return u >= 0xDC00 && u <= 0xDFFF; }

// WideCharToMultiByte would turn an unpaired surrogate into U+FFFD without saying so.
std::string utf8_from_utf16(const char16_t* units, std::size_t count, bool& replaced) {
    std::string out;
    out.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        std::uint32_t c = units[i];
        if (is_high_surrogate(units[i]) && i + 1 < count && is_low_surrogate(units[i + 1])) {
            c = 0x10000 + ((c - 0xD800) << 10) + (units[i + 1] - 0xDC00);
            ++i;
        } else if (is_high_surrogate(units[i]) || is_low_surrogate(units[i])) {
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

}  // namespace

std::string narrow_from_utf16(const char16_t* units, std::size_t count, bool& replaced) {
    replaced = false;
    if (count == 0) return {};
    if (name_code_page == CP_UTF8) return utf8_from_utf16(units, count, replaced);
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

namespace {

bool is_dot_or_space(wchar_t c) { return c == L'.' || c == L' '; }

wchar_t ascii_upper(wchar_t c) { return c >= L'a' && c <= L'z' ? static_cast<wchar_t>(c - L'a' + L'A') : c; }

bool equals_ignoring_case(const std::wstring& text, const wchar_t* upper) {
    std::size_t i = 0;
    for (; i < text.size() && upper[i]; ++i)
        if (ascii_upper(text[i]) != upper[i]) return false;
    return i == text.size() && !upper[i];
}

// CON, PRN, AUX, NUL, CONIN$, CONOUT$, and COM or LPT followed by a digit 0-9 or a
// superscript one, two or three: Windows opens the device whatever extension follows.
bool is_device_name(const std::wstring& base) {
    for (const wchar_t* name : {L"CON", L"PRN", L"AUX", L"NUL", L"CONIN$", L"CONOUT$"})
        if (equals_ignoring_case(base, name)) return true;
    if (base.size() != 4) return false;
    if (!equals_ignoring_case(base.substr(0, 3), L"COM") && !equals_ignoring_case(base.substr(0, 3), L"LPT"))
        return false;
    wchar_t digit = base[3];
    return (digit >= L'0' && digit <= L'9') || digit == L'\u00B9' || digit == L'\u00B2' || digit == L'\u00B3';
}

}  // namespace

bool unsafe_component(std::string_view component) {
    if (component.empty() || component == ".") return false;
    // Judge the component as Windows will see it: in UTF-16, where no trail byte of a
    // double-byte character can pass for a dot or a colon.
    const std::wstring name = wide(component);
    if (name.empty()) return false;

    // A colon names an alternate data stream of the file before it; the others Windows
    // refuses in any name.
    for (wchar_t c : name)
        if (c < 32 || std::wcschr(L":*?<>|\"", c)) return true;

    // Windows drops trailing dots and spaces, so ".. " and "..." may reach the parent, and
    // "sub " becomes a directory "sub" that the unstripped path then misses.
    if (is_dot_or_space(name.back())) return true;

    std::wstring base = name.substr(0, name.find(L'.'));
    while (!base.empty() && is_dot_or_space(base.back())) base.pop_back();
    return is_device_name(base);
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

bool list_directory(const std::string& path, std::vector<DirectoryNode>& nodes) {
    nodes.clear();
    std::wstring pattern = wide(path);
    if (!pattern.empty() && pattern.back() != L'/' && pattern.back() != L'\\') pattern += L'\\';
    pattern += L'*';
    WIN32_FIND_DATAW found;
    HANDLE search = FindFirstFileW(pattern.c_str(), &found);
    if (search == INVALID_HANDLE_VALUE) return failed_with_last_error();
    do {
        const std::wstring name = found.cFileName;
        if (name == L"." || name == L"..") continue;
        const DWORD attributes = found.dwFileAttributes;
        NodeKind kind = NodeKind::regular;
        if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) kind = NodeKind::symbolic_link;
        else if (attributes & FILE_ATTRIBUTE_DIRECTORY) kind = NodeKind::directory;
        else if (attributes & FILE_ATTRIBUTE_DEVICE) kind = NodeKind::other;
        const std::u16string units(name.begin(), name.end());
        const std::uint64_t size =
            kind == NodeKind::regular
                ? (static_cast<std::uint64_t>(found.nFileSizeHigh) << 32) | found.nFileSizeLow
                : 0;
        nodes.push_back({narrow_from_utf16(units.data(), units.size()), kind, size});
    } while (FindNextFileW(search, &found));
    const DWORD error = GetLastError();
    FindClose(search);
    if (error != ERROR_NO_MORE_FILES) {
        errno = errno_from(error);
        return false;
    }
    return true;
}

namespace {

// Identifies a file without any access to it, whatever its sharing mode; links are followed.
bool identify(const std::string& path, BY_HANDLE_FILE_INFORMATION& info) {
    HANDLE handle = CreateFileW(wide(path).c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return false;
    const bool known = GetFileInformationByHandle(handle, &info) != 0;
    CloseHandle(handle);
    return known;
}

}  // namespace

bool same_file(const std::string& a, const std::string& b) {
    BY_HANDLE_FILE_INFORMATION first, second;
    if (!identify(a, first) || !identify(b, second)) return false;
    return first.dwVolumeSerialNumber == second.dwVolumeSerialNumber &&
           first.nFileIndexHigh == second.nFileIndexHigh && first.nFileIndexLow == second.nFileIndexLow;
}

FileHandle create_new_file(const std::string& path) {
    // Shared for deletion, so that an interrupt can remove it while it is still open.
    HANDLE handle = CreateFileW(wide(path).c_str(), GENERIC_WRITE,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, CREATE_NEW,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        failed_with_last_error();
        return invalid_file;
    }
    const int file = _open_osfhandle(reinterpret_cast<intptr_t>(handle), _O_WRONLY | _O_BINARY);
    if (file < 0) {
        CloseHandle(handle);
        return invalid_file;
    }
    return file;
}

bool flush_to_disk(FileHandle file) { return _commit(file) == 0; }

bool replace_file(const std::string& from, const std::string& to) {
    if (MoveFileExW(wide(from).c_str(), wide(to).c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
        return true;
    return failed_with_last_error();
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

void remove_on_interrupt(const std::string& path) {
    InterlockedExchange(&interrupt_path_set, 0);
    if (path.empty()) return;
    const std::wstring name = wide(path);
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

std::vector<std::string> program_arguments(int argc, char** argv) {
    int count = 0;
    wchar_t** wide_arguments = CommandLineToArgvW(GetCommandLineW(), &count);
    if (!wide_arguments) return std::vector<std::string>(argv, argv + argc);
    std::vector<std::string> arguments;
    for (int i = 0; i < count; ++i) {
        const std::wstring exact = wide_arguments[i];
        const std::u16string units(exact.begin(), exact.end());
        std::string narrow;
        if (name_code_page == CP_UTF8) {
            bool replaced = false;
            narrow = utf8_from_utf16(units.data(), units.size(), replaced);
        } else {
            // As the narrow command line spells it: best fit, then "?".
            int length = WideCharToMultiByte(CP_ACP, 0, exact.data(), static_cast<int>(exact.size()), nullptr, 0,
                                             nullptr, nullptr);
            if (length > 0) {
                narrow.assign(static_cast<std::size_t>(length), '\0');
                WideCharToMultiByte(CP_ACP, 0, exact.data(), static_cast<int>(exact.size()), &narrow[0], length,
                                    nullptr, nullptr);
            }
        }
        if (wide(narrow) != exact) inexact_arguments.emplace_back(narrow, exact);
        arguments.push_back(std::move(narrow));
    }
    LocalFree(wide_arguments);
    return arguments;
}

// For the extraction walk.

FileHandle open_for_writing(const std::string& path) {
    return _wopen(wide(path).c_str(), _O_WRONLY | _O_CREAT | _O_BINARY, output_permission);
}

bool truncate_file(FileHandle file) {
    // As with _O_TRUNC, a device (which has no length) is left as it is.
    if (GetFileType(reinterpret_cast<HANDLE>(_get_osfhandle(file))) != FILE_TYPE_DISK) return true;
    return _chsize_s(file, 0) == 0 && _lseeki64(file, 0, SEEK_SET) == 0;
}

bool file_identity(FileHandle file, FileIdentity& identity) {
    BY_HANDLE_FILE_INFORMATION information;
    HANDLE handle = reinterpret_cast<HANDLE>(_get_osfhandle(file));
    if (handle == INVALID_HANDLE_VALUE || !GetFileInformationByHandle(handle, &information)) return false;
    identity.device = information.dwVolumeSerialNumber;
    identity.number = (static_cast<std::uint64_t>(information.nFileIndexHigh) << 32) | information.nFileIndexLow;
    return true;
}

bool path_identity(const std::string& path, FileIdentity& identity) {
    BY_HANDLE_FILE_INFORMATION information;
    if (!identify(path, information)) return false;
    identity.device = information.dwVolumeSerialNumber;
    identity.number = (static_cast<std::uint64_t>(information.nFileIndexHigh) << 32) | information.nFileIndexLow;
    return true;
}

bool remove_directory(const std::string& path) { return _wrmdir(wide(path).c_str()) == 0; }


// For walking and packing a tree. Windows has no descriptor-relative calls: paths are joined
// with "\\", and a reparse point met on the way is refused as a symbolic link.

namespace {

std::string path_below(const std::string& root, const std::vector<std::string>& components,
                       std::size_t count) {
    std::string path = root;
    for (std::size_t i = 0; i < count; ++i) {
        if (!path.empty() && path.back() != '\\' && path.back() != '/') path += '\\';
        path += components[i];
    }
    return path;
}

// False, with errno set, when a directory on the way is a reparse point.
bool no_link_on_the_way(const std::string& root, const std::vector<std::string>& components,
                        std::size_t count) {
    for (std::size_t i = 1; i <= count; ++i) {
        if (is_symbolic_link(path_below(root, components, i))) {
            errno = ELOOP;
            return false;
        }
    }
    return true;
}

}  // namespace

bool list_directory_below(const std::string& root, const std::vector<std::string>& components,
                          std::vector<DirectoryNode>& nodes) {
    nodes.clear();
    if (!no_link_on_the_way(root, components, components.size())) return false;
    return list_directory(path_below(root, components, components.size()), nodes);
}

bool node_kind(const std::string& path, NodeKind& kind) {
    const DWORD attributes = GetFileAttributesW(wide(path).c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) return false;
    kind = (attributes & FILE_ATTRIBUTE_REPARSE_POINT) ? NodeKind::symbolic_link
           : (attributes & FILE_ATTRIBUTE_DIRECTORY)   ? NodeKind::directory
           : (attributes & FILE_ATTRIBUTE_DEVICE)      ? NodeKind::other
                                                       : NodeKind::regular;
    return true;
}

FileHandle open_regular_below(const std::string& root, const std::vector<std::string>& components,
                              NodeKind& kind) {
    kind = NodeKind::regular;
    if (components.empty()) {
        errno = EISDIR;
        return invalid_file;
    }
    if (!no_link_on_the_way(root, components, components.size() - 1)) {
        kind = NodeKind::symbolic_link;
        return invalid_file;
    }
    const std::string path = path_below(root, components, components.size());
    if (!node_kind(path, kind)) {
        kind = NodeKind::regular;
        errno = ENOENT;
        return invalid_file;
    }
    if (kind != NodeKind::regular) return invalid_file;
    FileHandle file = open_for_reading(path);
    // A device name such as NUL opens as a character device.
    if (file != invalid_file && GetFileType(reinterpret_cast<HANDLE>(_get_osfhandle(file))) != FILE_TYPE_DISK) {
        _close(file);
        kind = NodeKind::other;
        return invalid_file;
    }
    return file;
}

bool copy_permissions(const std::string& from, const std::string& to) {
    // The read-only attribute is all Windows keeps here, and a read-only archive cannot be
    // replaced in the first place.
    struct _stat64 st;
    if (_wstat64(wide(from).c_str(), &st) != 0) return false;
    return _wchmod(wide(to).c_str(), st.st_mode & (_S_IREAD | _S_IWRITE)) == 0;
}

bool resize_file(FileHandle file, std::uint64_t size) {
    const auto length = static_cast<__int64>(size);
    return _chsize_s(file, length) == 0 && _lseeki64(file, length, SEEK_SET) == length;
}

void start_writeback(FileHandle, std::uint64_t, std::uint64_t) {
    // Windows writes back on its own schedule; flush_to_disk waits for it.
}

bool component_too_long(std::string_view component) {
    // NTFS and FAT hold components of up to 255 UTF-16 units.
    const std::size_t units = wide(component).size();
    return units > 255 || (units == 0 && component.size() > 255);
}

}  // namespace platform
