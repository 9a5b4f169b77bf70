// windows.cpp - the platform layer for Windows, through the C run-time's descriptor calls.
//
// File names are narrow strings in the encoding init_process chose: the ANSI code page
// (CP_ACP) or UTF-8. They become UTF-16 here, and only here, for the wide calls, so a name in
// UTF-8 reaches the file system exactly. Every descriptor is in binary mode, standard output
// and standard error aside, which are text streams as on every Windows console program.
#include "platform.h"
#include "utf16.h"
#include "windows_rules.h"
#include "windows_text.h"

#include <windows.h>

#include <shellapi.h>

#include <direct.h>
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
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

// `name`, a path, made full against the working directory as every wide call would make it
// (separators, "." and ".." resolved); `name` itself when the system cannot.
std::wstring full_path(const std::wstring& name) {
    if (name.empty()) return name;
    wchar_t buffer[MAX_PATH + 1];
    DWORD length = GetFullPathNameW(name.c_str(), MAX_PATH + 1, buffer, nullptr);
    if (length == 0) return name;
    if (length <= MAX_PATH) return std::wstring(buffer, length);
    std::wstring full(length, L'\0');
    length = GetFullPathNameW(name.c_str(), length, &full[0], nullptr);
    if (length == 0 || length >= full.size()) return name;
    full.resize(length);
    return full;
}

// `name`, a path, in the form that reaches the file system whatever its length: full, then in
// its \\?\ form.
std::wstring system_path(std::wstring name) {
    if (name.empty() || name.compare(0, 4, L"\\\\?\\") == 0) return name;
    return extended_length_path(full_path(name));
}

std::wstring system_path(const std::string& path) { return system_path(wide(path)); }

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

FileHandle open_for_reading(const std::string& path) {
    // Overlapped, so that threads reading at once each read at their own offset in parallel:
    // every read of such a handle names its position, and none moves a shared one.
    HANDLE handle = CreateFileW(system_path(wide_name(path)).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OVERLAPPED, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        failed_with_last_error();
        return invalid_file;
    }
    const int file = _open_osfhandle(reinterpret_cast<intptr_t>(handle), _O_RDONLY | _O_BINARY);
    if (file < 0) CloseHandle(handle);
    return file < 0 ? invalid_file : file;
}

FileHandle create_for_writing(const std::string& path) {
    return _wopen(system_path(path).c_str(), output_flags, output_permission);
}

std::int64_t file_size(FileHandle file) { return _lseeki64(file, 0, SEEK_END); }

namespace {

// The event one call of read_at waits on for its reads. It is made for the call rather than
// kept for the thread: a thread_local object with a destructor can be destroyed after the
// run-time has freed its storage when a worker ends, which ended the process under load.
class ReadEvent {
public:
    ReadEvent() : event_(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}
    ReadEvent(const ReadEvent&) = delete;
    ReadEvent& operator=(const ReadEvent&) = delete;
    ~ReadEvent() {
        if (event_) CloseHandle(event_);
    }
    HANDLE get() const { return event_; }

private:
    HANDLE event_;
};

// Reads at most `size` bytes at `offset`, of an overlapped handle or a synchronous one:
// the count read, 0 at the end of the file, -1 with errno set on failure.
std::int64_t read_once(HANDLE handle, HANDLE event, std::uint64_t offset, void* buffer, DWORD size) {
    OVERLAPPED position = {};
    position.Offset = static_cast<DWORD>(offset);
    position.OffsetHigh = static_cast<DWORD>(offset >> 32);
    position.hEvent = event;
    DWORD got = 0;
    if (position.hEvent && (ReadFile(handle, buffer, size, &got, &position) ||
                            (GetLastError() == ERROR_IO_PENDING &&
                             GetOverlappedResult(handle, &position, &got, TRUE))))
        return got;
    if (GetLastError() == ERROR_HANDLE_EOF) return 0;
    failed_with_last_error();
    return -1;
}

}  // namespace

std::int64_t read_at(FileHandle file, std::uint64_t offset, void* buffer, std::size_t size) {
    if (offset > static_cast<std::uint64_t>(INT64_MAX)) {
        errno = EINVAL;
        return -1;
    }
    HANDLE handle = reinterpret_cast<HANDLE>(_get_osfhandle(file));
    if (handle == INVALID_HANDLE_VALUE) {
        errno = EBADF;
        return -1;
    }
    const ReadEvent event;
    auto* out = static_cast<unsigned char*>(buffer);
    std::size_t done = 0;
    while (done < size) {
        const std::size_t want = size - done < largest_transfer ? size - done : largest_transfer;
        const std::int64_t got = read_once(handle, event.get(), offset + done, out + done, static_cast<DWORD>(want));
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

bool remove_file(const std::string& path) { return _wunlink(system_path(path).c_str()) == 0; }

void* allocate_pages(std::size_t size) { return std::malloc(size); }

void free_pages(void* block, std::size_t) { std::free(block); }

bool make_directory(const std::string& path) { return _wmkdir(system_path(path).c_str()) == 0; }

bool path_exists(const std::string& path) {
    return GetFileAttributesW(system_path(path).c_str()) != INVALID_FILE_ATTRIBUTES;
}

bool is_symbolic_link(const std::string& path) {
    NodeKind kind;
    return node_kind(path, kind) && kind == NodeKind::symbolic_link;
}

unsigned usable_processors() {
    DWORD_PTR process = 0, system = 0;
    if (!GetProcessAffinityMask(GetCurrentProcess(), &process, &system) || process == 0) return 1;
    unsigned count = 0;
    for (; process != 0; process &= process - 1) ++count;
    return count;
}

int last_error() { return errno; }

std::string error_text(int error) { return std::strerror(error); }

bool is_out_of_space(int error) { return error == ENOSPC || error == EFBIG; }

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

// The run-time's descriptors reach into the thousands, far beyond what tolvane opens.
std::size_t spare_descriptors() { return SIZE_MAX; }

std::string narrow_from_utf16(const char16_t* units, std::size_t count) {
    bool replaced = false;
    return narrow_from_utf16(units, count, replaced);
}

namespace {

// WideCharToMultiByte would turn an unpaired surrogate into U+FFFD without saying so.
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

bool list_directory(const std::string& path, std::vector<DirectoryNode>& nodes) {
    nodes.clear();
    std::wstring pattern = system_path(path);
    if (!pattern.empty() && pattern.back() != L'/' && pattern.back() != L'\\') pattern += L'\\';
    pattern += L'*';
    WIN32_FIND_DATAW found;
    HANDLE search = FindFirstFileW(pattern.c_str(), &found);
    if (search == INVALID_HANDLE_VALUE) return failed_with_last_error();
    do {
        const std::wstring name = found.cFileName;
        if (name == L"." || name == L"..") continue;
        const DWORD attributes = found.dwFileAttributes;
        // A reparse point's tag comes with it, in dwReserved0.
        const NodeKind kind = kind_from_attributes(attributes, found.dwReserved0);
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
    HANDLE handle = CreateFileW(system_path(path).c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return false;
    const bool known = GetFileInformationByHandle(handle, &info) != 0;
    CloseHandle(handle);
    return known;
}

}  // namespace

FileHandle create_new_file(const std::string& path) {
    // Shared for deletion, so that an interrupt can remove it while it is still open.
    HANDLE handle = CreateFileW(system_path(path).c_str(), GENERIC_WRITE,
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
    if (MoveFileExW(system_path(from).c_str(), system_path(to).c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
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

NameRules name_rules() { return {true, true}; }

// The invariant locale's upper case, as Windows documents for comparing file names; it is
// kernel32's, so the programs stay clear of user32.
char16_t upper_case_unit(char16_t unit) {
    const wchar_t c = static_cast<wchar_t>(unit);
    wchar_t upper = c;
    if (LCMapStringW(LOCALE_INVARIANT, LCMAP_UPPERCASE, &c, 1, &upper, 1) != 1) return unit;
    return static_cast<char16_t>(upper);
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
    return _wopen(system_path(path).c_str(), _O_WRONLY | _O_CREAT | _O_BINARY, output_permission);
}

bool truncate_file(FileHandle file) {
    // As with _O_TRUNC, a device (which has no length) is left as it is.
    if (GetFileType(reinterpret_cast<HANDLE>(_get_osfhandle(file))) != FILE_TYPE_DISK) return true;
    return _chsize_s(file, 0) == 0 && _lseeki64(file, 0, SEEK_SET) == 0;
}

bool truncate_file_to(FileHandle file, std::uint64_t size) {
    if (GetFileType(reinterpret_cast<HANDLE>(_get_osfhandle(file))) != FILE_TYPE_DISK) return true;
    const __int64 length = _filelengthi64(file);
    if (length < 0) return false;
    if (static_cast<std::uint64_t>(length) > size && _chsize_s(file, static_cast<__int64>(size)) != 0) return false;
    return _lseeki64(file, 0, SEEK_SET) == 0;
}

bool truncate_at_position(FileHandle file) {
    if (GetFileType(reinterpret_cast<HANDLE>(_get_osfhandle(file))) != FILE_TYPE_DISK) return true;
    const __int64 position = _lseeki64(file, 0, SEEK_CUR);
    const __int64 length = _filelengthi64(file);
    return position >= 0 && length >= 0 && (position >= length || _chsize_s(file, position) == 0);
}

bool file_identity(FileHandle file, FileIdentity& identity) {
    BY_HANDLE_FILE_INFORMATION information;
    HANDLE handle = reinterpret_cast<HANDLE>(_get_osfhandle(file));
    if (handle == INVALID_HANDLE_VALUE || !GetFileInformationByHandle(handle, &information)) return false;
    identity.device = information.dwVolumeSerialNumber;
    identity.number = (static_cast<std::uint64_t>(information.nFileIndexHigh) << 32) | information.nFileIndexLow;
    return true;
}

bool modification_time(FileHandle file, std::int64_t& time) {
    FILETIME written;
    HANDLE handle = reinterpret_cast<HANDLE>(_get_osfhandle(file));
    if (handle == INVALID_HANDLE_VALUE || !GetFileTime(handle, nullptr, nullptr, &written)) return false;
    // In 100-nanosecond steps from 1601; counted from 1970 as POSIX does, nanoseconds fit 64 bits.
    constexpr std::int64_t steps_before_1970 = 116444736000000000;
    const std::uint64_t steps = (static_cast<std::uint64_t>(written.dwHighDateTime) << 32) | written.dwLowDateTime;
    time = (static_cast<std::int64_t>(steps) - steps_before_1970) * 100;
    return true;
}

bool path_identity(const std::string& path, FileIdentity& identity) {
    BY_HANDLE_FILE_INFORMATION information;
    if (!identify(path, information)) return false;
    identity.device = information.dwVolumeSerialNumber;
    identity.number = (static_cast<std::uint64_t>(information.nFileIndexHigh) << 32) | information.nFileIndexLow;
    return true;
}

bool remove_directory(const std::string& path) { return _wrmdir(system_path(path).c_str()) == 0; }


// For walking and packing a tree. Windows has no descriptor-relative calls: paths are joined
// with "\\", and a link met on the way (a symbolic link or a junction) is refused.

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

// False, with errno set, when a directory on the way is a link.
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
    const std::wstring name = system_path(path);
    const DWORD attributes = GetFileAttributesW(name.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) return false;
    // A reparse point whose tag cannot be read is taken for a link, which is never followed.
    DWORD tag = IO_REPARSE_TAG_SYMLINK;
    if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) {
        HANDLE point = CreateFileW(name.c_str(), FILE_READ_ATTRIBUTES,
                                   FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                   FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
        FILE_ATTRIBUTE_TAG_INFO info;
        if (point != INVALID_HANDLE_VALUE) {
            if (GetFileInformationByHandleEx(point, FileAttributeTagInfo, &info, sizeof info)) tag = info.ReparseTag;
            CloseHandle(point);
        }
    }
    kind = kind_from_attributes(attributes, tag);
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
    const DWORD source = GetFileAttributesW(system_path(from).c_str());
    const std::wstring target_name = system_path(to);
    const DWORD target = GetFileAttributesW(target_name.c_str());
    if (source == INVALID_FILE_ATTRIBUTES || target == INVALID_FILE_ATTRIBUTES) return failed_with_last_error();
    DWORD kept = (target & ~(FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_NORMAL)) | (source & FILE_ATTRIBUTE_READONLY);
    if (kept == 0) kept = FILE_ATTRIBUTE_NORMAL;
    return kept == target || SetFileAttributesW(target_name.c_str(), kept) || failed_with_last_error();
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


// The output directory of an extraction. Windows has no descriptor-relative calls: names are
// joined to the directory's path, and where links are not followed every directory on the way
// is opened first without following a reparse point, refused if it is a symbolic link or a
// junction, and held open without sharing deletion, so that none of them can be renamed or
// replaced before the name is used.

namespace platform {

namespace {

bool is_separator(wchar_t c) { return c == L'/' || c == L'\\'; }

// A symbolic link or a junction, or a reparse point that stands for something elsewhere or
// whose tag cannot be read: never gone through. Other reparse points (placeholders,
// deduplicated files) are files and directories like any other.
bool is_link(HANDLE handle) {
    FILE_ATTRIBUTE_TAG_INFO tag;
    if (!GetFileInformationByHandleEx(handle, FileAttributeTagInfo, &tag, sizeof tag)) return true;
    if (!(tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) return false;
    const NodeKind kind = kind_from_attributes(tag.FileAttributes, tag.ReparseTag);
    return kind == NodeKind::symbolic_link || kind == NodeKind::other;
}

HANDLE open_node(const std::wstring& path, DWORD access, DWORD share) {
    return CreateFileW(path.c_str(), access, share, nullptr, OPEN_EXISTING,
                       FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
}

// What `handle` (opened by open_node) is; closes it.
bool kind_of(HANDLE handle, NodeKind& kind) {
    BY_HANDLE_FILE_INFORMATION information;
    const bool known = GetFileInformationByHandle(handle, &information) != 0;
    const bool link = known && is_link(handle);
    const DWORD type = GetFileType(handle);
    CloseHandle(handle);
    if (!known) return false;
    kind = link ? NodeKind::symbolic_link
           : (information.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) ? NodeKind::directory
           : type == FILE_TYPE_DISK                                    ? NodeKind::regular
                                                                       : NodeKind::other;
    return true;
}

// The directories before the last component of `path`, below `base` (the first `base_length`
// units of `path`), each checked and held until the object goes.
class HeldParents {
public:
    HeldParents(const std::wstring& path, std::size_t base_length) {
        for (std::size_t i = base_length; i < path.size(); ++i) {
            if (!is_separator(path[i]) || i == base_length || is_separator(path[i - 1])) continue;
            HANDLE handle = open_node(path.substr(0, i), FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE);
            if (handle == INVALID_HANDLE_VALUE) {
                ok_ = failed_with_last_error();
                return;
            }
            held_.push_back(handle);
            if (is_link(handle)) {
                errno = ELOOP;
                ok_ = false;
                return;
            }
        }
    }
    ~HeldParents() {
        for (HANDLE handle : held_) CloseHandle(handle);
    }
    HeldParents(const HeldParents&) = delete;
    HeldParents& operator=(const HeldParents&) = delete;
    bool ok() const { return ok_; }

private:
    std::vector<HANDLE> held_;
    bool ok_ = true;
};

FileHandle descriptor_of(HANDLE handle, int flags) {
    const int file = _open_osfhandle(reinterpret_cast<intptr_t>(handle), flags);
    if (file < 0) CloseHandle(handle);
    return file;
}

}  // namespace

OutputDirectory::~OutputDirectory() {
    if (handle_ != -1) CloseHandle(reinterpret_cast<HANDLE>(handle_));
}

bool OutputDirectory::open(const std::string& path) {
    if (path.empty()) return true;
    const std::wstring name = system_path(wide_name(path));
    _wmkdir(name.c_str());
    // Held without sharing deletion, so that it stays where it is for the whole run.
    HANDLE handle = CreateFileW(name.c_str(), FILE_LIST_DIRECTORY, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return failed_with_last_error();
    if (handle_ != -1) CloseHandle(reinterpret_cast<HANDLE>(handle_));
    handle_ = reinterpret_cast<std::intptr_t>(handle);
    path_ = path;
    return true;
}

namespace {

// `name` below the directory `base` ("" for the working directory) in the form that reaches
// the file system whatever its length, and how long the part of the result that spells `base`
// is. Where the system cannot make both full, the whole path counts as below nothing, so that
// every directory on its way is checked.
std::wstring joined(const std::string& base, const std::string& name, std::size_t& base_length) {
    std::wstring root = full_path(base.empty() ? std::wstring(L".") : wide_name(base));
    if (!root.empty() && !is_separator(root.back())) root += L'\\';
    const std::wstring path = extended_length_path(full_path(root + wide(name)));
    root = extended_length_path(root);
    base_length = path.compare(0, root.size(), root) == 0 ? root.size() : 0;
    return path;
}

}  // namespace

FileHandle OutputDirectory::create_new_file(const std::string& name) const {
    std::size_t base_length;
    const std::wstring path = joined(path_, name, base_length);
    if (path.size() == base_length) {
        errno = ENOENT;
        return invalid_file;
    }
    HeldParents parents(path, follow_links_ ? path.size() : base_length);
    if (!parents.ok()) return invalid_file;
    // Shared for deletion, so that an interrupt can remove it while it is still open.
    HANDLE handle = CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        failed_with_last_error();
        return invalid_file;
    }
    return descriptor_of(handle, _O_WRONLY | _O_BINARY);
}

FileHandle OutputDirectory::open_for_writing(const std::string& name) const {
    std::size_t base_length;
    const std::wstring path = joined(path_, name, base_length);
    if (path.size() == base_length) {  // no name: not the directory itself
        errno = ENOENT;
        return invalid_file;
    }
    if (follow_links_) return _wopen(path.c_str(), _O_WRONLY | _O_CREAT | _O_BINARY, output_permission);
    HeldParents parents(path, base_length);
    if (!parents.ok()) return invalid_file;
    HANDLE handle = CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                nullptr, OPEN_ALWAYS, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        failed_with_last_error();
        return invalid_file;
    }
    if (is_link(handle)) {
        CloseHandle(handle);
        errno = ELOOP;
        return invalid_file;
    }
    return descriptor_of(handle, _O_WRONLY | _O_BINARY);
}

bool OutputDirectory::make_directory(const std::string& name) const {
    std::size_t base_length;
    const std::wstring path = joined(path_, name, base_length);
    HeldParents parents(path, follow_links_ ? path.size() : base_length);
    return parents.ok() && _wmkdir(path.c_str()) == 0;
}

bool OutputDirectory::remove_file(const std::string& name) const {
    std::size_t base_length;
    const std::wstring path = joined(path_, name, base_length);
    HeldParents parents(path, follow_links_ ? path.size() : base_length);
    return parents.ok() && _wunlink(path.c_str()) == 0;
}

bool OutputDirectory::remove_directory(const std::string& name) const {
    std::size_t base_length;
    const std::wstring path = joined(path_, name, base_length);
    HeldParents parents(path, follow_links_ ? path.size() : base_length);
    return parents.ok() && _wrmdir(path.c_str()) == 0;
}

bool OutputDirectory::node_kind(const std::string& name, NodeKind& kind) const {
    std::size_t base_length;
    const std::wstring path = joined(path_, name, base_length);
    HeldParents parents(path, follow_links_ ? path.size() : base_length);
    if (!parents.ok()) return false;
    HANDLE handle = open_node(path, FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE);
    if (handle == INVALID_HANDLE_VALUE) return failed_with_last_error();
    return kind_of(handle, kind);
}

bool OutputDirectory::identity(const std::string& name, FileIdentity& identity) const {
    std::size_t base_length;
    const std::wstring path = joined(path_, name, base_length);
    HeldParents parents(path, follow_links_ ? path.size() : base_length);
    if (!parents.ok()) return false;
    HANDLE handle = CreateFileW(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | (follow_links_ ? 0 : FILE_FLAG_OPEN_REPARSE_POINT),
                                nullptr);
    if (handle == INVALID_HANDLE_VALUE) return failed_with_last_error();
    BY_HANDLE_FILE_INFORMATION information;
    const bool known = GetFileInformationByHandle(handle, &information) != 0;
    CloseHandle(handle);
    if (!known) return false;
    identity.device = information.dwVolumeSerialNumber;
    identity.number = (static_cast<std::uint64_t>(information.nFileIndexHigh) << 32) | information.nFileIndexLow;
    return true;
}

FileHandle OutputDirectory::create_temporary_beside(const std::string&) const {
    // A named temporary file could be taken for an entry's output: entries there wait instead.
    errno = ENOTSUP;
    return invalid_file;
}

bool OutputDirectory::node_at(const std::string& name, NodeKind& kind) const {
    std::size_t base_length;
    HANDLE handle = open_node(joined(path_, name, base_length), FILE_READ_ATTRIBUTES,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE);
    if (handle == INVALID_HANDLE_VALUE) return failed_with_last_error();
    return kind_of(handle, kind);
}

}  // namespace platform
