// windows_reparse.cpp - links on Windows: which reparse points are links (symbolic links and
// junctions alone), the walk of a tree that refuses them, and the output directory of an
// extraction, which goes through none of them where links are not to be followed.
#include "platform.h"
#include "windows_rules.h"
#include "windows_system.h"

#include <windows.h>

#include <direct.h>
#include <fcntl.h>
#include <io.h>

#include <cerrno>
#include <string>
#include <vector>

namespace platform {

using namespace windows_system;

bool is_symbolic_link(const std::string& path) {
    NodeKind kind;
    return node_kind(path, kind) && kind == NodeKind::symbolic_link;
}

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

// The output directory of an extraction. Windows has no descriptor-relative calls: names are
// joined to the directory's path, and where links are not followed every directory on the way
// is opened first without following a reparse point, refused if it is a symbolic link or a
// junction, and held open without sharing deletion, so that none of them can be renamed or
// replaced before the name is used.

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

bool link_target(const std::string& path, std::string& target) {
    // Opened through the link: the system names the file it reaches.
    File file(open_for_reading(path));
    if (!file.is_open()) return false;
    const HANDLE handle = reinterpret_cast<HANDLE>(_get_osfhandle(file.get()));
    std::wstring name(MAX_PATH, L'\0');
    DWORD length = GetFinalPathNameByHandleW(handle, &name[0], static_cast<DWORD>(name.size()), FILE_NAME_NORMALIZED);
    if (length >= name.size()) {
        name.resize(length + 1);
        length = GetFinalPathNameByHandleW(handle, &name[0], static_cast<DWORD>(name.size()), FILE_NAME_NORMALIZED);
    }
    if (length == 0 || length >= name.size()) return false;
    name.resize(length);
    // The \\?\ form is the system's; a user types C:\x or \\server\share\x.
    if (name.compare(0, 8, L"\\\\?\\UNC\\") == 0)
        name.replace(0, 8, L"\\\\");
    else if (name.compare(0, 4, L"\\\\?\\") == 0)
        name.erase(0, 4);
    const std::u16string units(name.begin(), name.end());
    target = narrow_from_utf16(units.data(), units.size());
    return true;
}

}  // namespace platform
