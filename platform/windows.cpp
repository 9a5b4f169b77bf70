// windows.cpp - the platform layer for Windows, through the C run-time's descriptor calls.
//
// File names are narrow strings in the ANSI code page (CP_ACP), the encoding the run-time's
// narrow calls and the command line use, so nothing needs a locale. Every descriptor is in
// binary mode, the standard streams included.
#include "platform.h"

#include <windows.h>

#include <direct.h>
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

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

}  // namespace

void init_process() {
    _setmode(_fileno(stdin), _O_BINARY);
    _setmode(_fileno(stdout), _O_BINARY);
    _setmode(_fileno(stderr), _O_BINARY);
}

FileHandle open_for_reading(const std::string& path) { return _open(path.c_str(), archive_flags); }

FileHandle create_for_writing(const std::string& path) {
    return _open(path.c_str(), output_flags, output_permission);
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

bool remove_file(const std::string& path) { return _unlink(path.c_str()) == 0; }

bool may_be_same_file(FileHandle file, const std::string& path) {
    BY_HANDLE_FILE_INFORMATION open_file, named;
    HANDLE handle = reinterpret_cast<HANDLE>(_get_osfhandle(file));
    if (handle == INVALID_HANDLE_VALUE || !GetFileInformationByHandle(handle, &open_file)) return true;
    // Opening for no access at all still identifies the file, whatever its sharing mode.
    HANDLE other = CreateFileA(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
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

bool make_directory(const std::string& path) { return _mkdir(path.c_str()) == 0; }

bool path_exists(const std::string& path) { return GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

bool is_symbolic_link(const std::string& path) {
    const DWORD attributes = GetFileAttributesA(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}

bool change_directory(const std::string& path) { return _chdir(path.c_str()) == 0; }

int last_error() { return errno; }

std::string error_text(int error) { return std::strerror(error); }

std::string narrow_from_utf16(const char16_t* units, std::size_t count) {
    bool replaced = false;
    return narrow_from_utf16(units, count, replaced);
}

std::string narrow_from_utf16(const char16_t* units, std::size_t count, bool& replaced) {
    replaced = false;
    if (count == 0) return {};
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

std::size_t character_length(const char* text, std::size_t remaining) {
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
    if (component.empty() || component.size() > INT_MAX) return false;
    // Judge the component as Windows will see it: in UTF-16, where no trail byte of a
    // double-byte character can pass for a dot or a colon.
    const int size = static_cast<int>(component.size());
    int length = MultiByteToWideChar(CP_ACP, 0, component.data(), size, nullptr, 0);
    if (length <= 0) return false;
    std::wstring wide(static_cast<std::size_t>(length), L'\0');
    MultiByteToWideChar(CP_ACP, 0, component.data(), size, &wide[0], length);

    // A colon names an alternate data stream of the file before it.
    if (wide.find(L':') != std::wstring::npos) return true;

    // Windows drops trailing dots and spaces, so ".. " and "..." may reach the parent.
    std::size_t dots = 0;
    bool only_dots_and_spaces = true;
    for (wchar_t c : wide) {
        if (c == L'.') ++dots;
        only_dots_and_spaces = only_dots_and_spaces && is_dot_or_space(c);
    }
    if (only_dots_and_spaces && dots >= 2) return true;

    std::wstring base = wide.substr(0, wide.find(L'.'));
    while (!base.empty() && is_dot_or_space(base.back())) base.pop_back();
    return is_device_name(base);
}

// Packing a tree. Windows has no descriptor-relative calls; paths are joined with "\\", and a
// reparse point met on the way is refused as a symbolic link.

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
    WIN32_FIND_DATAA found;
    HANDLE search = FindFirstFileA((path_below(root, components, components.size()) + "\\*").c_str(), &found);
    if (search == INVALID_HANDLE_VALUE) {
        errno = GetLastError() == ERROR_FILE_NOT_FOUND ? ENOENT : GetLastError() == ERROR_DIRECTORY ? ENOTDIR : EACCES;
        return false;
    }
    do {
        const std::string name = found.cFileName;
        if (name == "." || name == "..") continue;
        const DWORD a = found.dwFileAttributes;
        DirectoryNode node{name, NodeKind::regular, 0};
        if (a & FILE_ATTRIBUTE_REPARSE_POINT) node.kind = NodeKind::symbolic_link;
        else if (a & FILE_ATTRIBUTE_DIRECTORY) node.kind = NodeKind::directory;
        else if (a & FILE_ATTRIBUTE_DEVICE) node.kind = NodeKind::other;
        else node.size = (static_cast<std::uint64_t>(found.nFileSizeHigh) << 32) | found.nFileSizeLow;
        nodes.push_back(std::move(node));
    } while (FindNextFileA(search, &found));
    const bool complete = GetLastError() == ERROR_NO_MORE_FILES;
    FindClose(search);
    if (!complete) errno = EIO;
    return complete;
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

bool node_kind(const std::string& path, NodeKind& kind) {
    DWORD attributes = GetFileAttributesA(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) return false;
    kind = (attributes & FILE_ATTRIBUTE_REPARSE_POINT) ? NodeKind::symbolic_link
           : (attributes & FILE_ATTRIBUTE_DIRECTORY)   ? NodeKind::directory
           : (attributes & FILE_ATTRIBUTE_DEVICE)      ? NodeKind::other
                                                       : NodeKind::regular;
    return true;
}

bool copy_permissions(const std::string& from, const std::string& to) {
    // The read-only attribute is all Windows keeps here, and a read-only archive cannot be
    // replaced in the first place.
    struct _stat st;
    if (_stat(from.c_str(), &st) != 0) return false;
    return _chmod(to.c_str(), st.st_mode & (_S_IREAD | _S_IWRITE)) == 0;
}

bool truncate_file(FileHandle file, std::uint64_t size) {
    const auto length = static_cast<__int64>(size);
    return _chsize_s(file, length) == 0 && _lseeki64(file, length, SEEK_SET) == length;
}

void start_writeback(FileHandle, std::uint64_t, std::uint64_t) {
    // Windows writes back on its own schedule; flush_to_disk waits for it.
}

bool component_too_long(std::string_view component) {
    // NTFS and FAT hold components of up to 255 UTF-16 units.
    int units = MultiByteToWideChar(CP_ACP, 0, component.data(), static_cast<int>(component.size()), nullptr, 0);
    return units > 255 || (units == 0 && component.size() > 255);
}

}  // namespace platform
