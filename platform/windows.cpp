// windows.cpp - the platform layer for Windows: files, through the C run-time's descriptor calls.
//
// File names are narrow strings in the encoding init_process chose: the ANSI code page
// (CP_ACP) or UTF-8. They become UTF-16 here and in the other windows_*.cpp files, and only
// there, for the wide calls, so a name in UTF-8 reaches the file system exactly. Every
// descriptor is in binary mode, standard output and standard error aside, which are text
// streams as on every Windows console program (windows_console.cpp).
#include "platform.h"
#include "windows_rules.h"
#include "windows_system.h"

#include <windows.h>

#include <direct.h>
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

namespace platform {

using namespace windows_system;

namespace {

constexpr int archive_flags = _O_RDONLY | _O_BINARY;
constexpr int output_flags = _O_WRONLY | _O_CREAT | _O_TRUNC | _O_BINARY;
static_assert(archive_flags == 0x8000, "the archive is opened read-only in binary mode");
static_assert(output_flags == 0x8301, "outputs are opened write-only, created, truncated, binary");
static_assert(output_permission == 0x180, "outputs are created readable and writable");

// _read and _write take an unsigned count but report it as an int.
constexpr std::size_t largest_transfer = INT_MAX;

}  // namespace

namespace windows_system {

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

}  // namespace windows_system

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

// The run-time's descriptors reach into the thousands, far beyond what tolvane opens.
std::size_t spare_descriptors() { return SIZE_MAX; }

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

// For packing a tree.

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

}  // namespace platform
