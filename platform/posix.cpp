// posix.cpp - the platform layer for Linux and other POSIX systems.
//
// Only generic POSIX and C library calls are made here; what a system does better with calls
// of its own is asked of it through posix_system.h (linux.cpp on Linux). File names are
// narrowed into the codeset of the user's locale with iconv; the C locale, whose codeset is
// plain ASCII, is taken as UTF-8.
#include "platform.h"
#include "posix_system.h"
#include "utf16.h"

#include <dirent.h>
#include <cstdint>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/random.h>
#include <iconv.h>
#include <langinfo.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <clocale>
#include <cstring>
#include <cwchar>
#include <memory>
#include <mutex>
#include <thread>

namespace platform {

void init_process(NameEncoding) {
    for (int fd = 0; fd <= 2; ++fd) {
        if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        const int null = ::open("/dev/null", O_RDWR);
        // Descriptors are given lowest first, so the null device lands on `fd` itself.
        if (null >= 0 && null != fd) {
            ::dup2(null, fd);
            ::close(null);
        }
    }
    std::setlocale(LC_ALL, "");
    // Past a file size limit a write then fails with EFBIG, reported like any failed write,
    // instead of the signal ending the process.
    ::signal(SIGXFSZ, SIG_IGN);
}

FileHandle open_for_reading(const std::string& path) {
    int fd;
    do {
        fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    // Linux opens a directory for reading; as an archive it cannot be opened at all.
    struct stat st;
    if (fd >= 0 && ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
        ::close(fd);
        errno = EISDIR;
        return invalid_file;
    }
    return fd;
}

FileHandle create_for_writing(const std::string& path) {
    int fd;
    do {
        fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

std::int64_t file_size(FileHandle file) {
    struct stat st;
    if (::fstat(file, &st) != 0) return -1;
    if (S_ISREG(st.st_mode)) return st.st_size;
    // Block devices and the like report no size through stat.
    off_t end = ::lseek(file, 0, SEEK_END);
    return end < 0 ? -1 : end;
}

std::int64_t read_at(FileHandle file, std::uint64_t offset, void* buffer, std::size_t size) {
    auto* out = static_cast<unsigned char*>(buffer);
    std::size_t done = 0;
    while (done < size) {
        ssize_t got = ::pread(file, out + done, size - done, static_cast<off_t>(offset + done));
        if (got < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        if (got == 0) break;
        done += static_cast<std::size_t>(got);
    }
    return static_cast<std::int64_t>(done);
}

bool write_all(FileHandle file, const void* data, std::size_t size) {
    // write() moves at most about 2 GiB per call, so large outputs take several.
    auto* in = static_cast<const unsigned char*>(data);
    while (size > 0) {
        ssize_t put = ::write(file, in, size);
        if (put < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (put == 0) {
            errno = ENOSPC;
            return false;
        }
        in += put;
        size -= static_cast<std::size_t>(put);
    }
    return true;
}

int close_file(FileHandle file) { return ::close(file) == 0 ? 0 : -1; }

CopyStatus copy_range(FileHandle source, std::uint64_t offset, FileHandle target,
                      std::uint64_t size) {
    // Whatever the kernel leaves, having stopped short or failed, goes through a buffer,
    // which also tells a failed read from a failed write.
    system_calls::copy_in_kernel(source, offset, target, size);
    return copy_through_buffer(source, offset, target, size);
}

bool remove_file(const std::string& path) { return ::unlink(path.c_str()) == 0; }

void* allocate_pages(std::size_t size) {
    void* block = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (block == MAP_FAILED) return nullptr;
    system_calls::advise_large_pages(block, size);
    return block;
}

void free_pages(void* block, std::size_t size) {
    if (block) ::munmap(block, size);
}

bool make_directory(const std::string& path) { return ::mkdir(path.c_str(), 0777) == 0; }

unsigned usable_processors() {
    if (const unsigned count = system_calls::affinity_processors()) return count;
    const long online = sysconf(_SC_NPROCESSORS_ONLN);
    return online > 0 ? static_cast<unsigned>(online) : 1;
}

int last_error() { return errno; }

std::string error_text(int error) { return std::strerror(error); }

bool is_out_of_space(int error) { return error == ENOSPC || error == EDQUOT || error == EFBIG; }

bool names_ignore_case() { return false; }

std::string case_key(const std::string& name) { return name; }

namespace {

// The codeset of the user's locale; the C locale's plain ASCII is taken as UTF-8.
std::string locale_codeset() {
    const char* codeset = nl_langinfo(CODESET);
    std::string name = codeset ? codeset : "";
    if (name.empty() || name == "ANSI_X3.4-1968" || name == "ASCII" || name == "US-ASCII")
        name = "UTF-8";
    return name;
}

// One conversion descriptor between UTF-16LE and the locale's codeset, reopened whenever
// that codeset changes. A descriptor holds the state of the conversion under way, so one
// conversion at a time has it: whoever uses it holds its lock throughout.
class Converter {
public:
    std::mutex& lock() { return mutex_; }

    explicit Converter(bool to_utf16) : to_utf16_(to_utf16) {}
    ~Converter() {
        if (cd_ != invalid()) iconv_close(cd_);
    }

    iconv_t get() {
        std::string codeset = locale_codeset();
        // A descriptor that could not be had is asked for again next time.
        if (codeset != codeset_ || cd_ == invalid()) {
            if (cd_ != invalid()) iconv_close(cd_);
            cd_ = open(codeset);
            if (cd_ == invalid()) cd_ = open("UTF-8");
            if (cd_ == invalid()) error_ = why_not_open();
            codeset_ = codeset;
        }
        return cd_;
    }

    // After get() failed: why.
    int error() const { return error_; }

private:
    static iconv_t invalid() { return reinterpret_cast<iconv_t>(-1); }

    // iconv_open says only EINVAL when it could not read its module for want of a descriptor;
    // even UTF-8 failing says something else is short, and a descriptor of our own tells what.
    static int why_not_open() {
        const int error = errno;
        const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (fd < 0) return errno;
        ::close(fd);
        return error;
    }
    iconv_t open(const std::string& codeset) const {
        return to_utf16_ ? iconv_open("UTF-16LE", codeset.c_str())
                         : iconv_open(codeset.c_str(), "UTF-16LE");
    }

    std::mutex mutex_;
    bool to_utf16_;
    int error_ = 0;
    iconv_t cd_ = invalid();
    std::string codeset_;
};

Converter narrower(false);
Converter widener(true);

}  // namespace

bool start_name_conversion() {
    for (Converter* converter : {&narrower, &widener}) {
        std::lock_guard<std::mutex> held(converter->lock());
        if (converter->get() == reinterpret_cast<iconv_t>(-1)) {
            errno = converter->error();
            return false;
        }
    }
    return true;
}

std::size_t spare_descriptors() {
    struct rlimit limit;
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return SIZE_MAX;
    // Counting the open ones costs a call per descriptor, worth it only below this.
    constexpr rlim_t counted = 4096;
    if (limit.rlim_cur > counted) return SIZE_MAX;
    std::size_t open = 0;
    for (int fd = 0; fd < static_cast<int>(limit.rlim_cur); ++fd) open += ::fcntl(fd, F_GETFD) != -1;
    return static_cast<std::size_t>(limit.rlim_cur) - open;
}

std::string narrow_from_utf16(const char16_t* units, std::size_t count) {
    bool replaced = false;
    return narrow_from_utf16(units, count, replaced);
}

std::string narrow_from_utf16(const char16_t* units, std::size_t count, bool& replaced) {
    replaced = false;
    std::string out;
    if (count == 0) return out;
    std::lock_guard<std::mutex> held(narrower.lock());
    iconv_t cd = narrower.get();
    if (cd == reinterpret_cast<iconv_t>(-1)) return out;
    iconv(cd, nullptr, nullptr, nullptr, nullptr);

    // iconv reads its input as bytes; spell the units out little-endian whatever the host.
    std::string in(count * 2, '\0');
    for (std::size_t i = 0; i < count; ++i) {
        in[2 * i] = static_cast<char>(units[i] & 0xFF);
        in[2 * i + 1] = static_cast<char>(units[i] >> 8);
    }

    char chunk[512];
    std::size_t pos = 0;  // in code units
    while (pos < count) {
        char* src = &in[2 * pos];
        std::size_t src_left = (count - pos) * 2;
        char* dst = chunk;
        std::size_t dst_left = sizeof chunk;
        std::size_t r = iconv(cd, &src, &src_left, &dst, &dst_left);
        int err = errno;
        out.append(chunk, static_cast<std::size_t>(dst - chunk));
        pos = count - src_left / 2;
        if (r != static_cast<std::size_t>(-1)) break;
        if (err == E2BIG) continue;
        // EILSEQ: not representable, or an unpaired surrogate; EINVAL: a high surrogate at the
        // very end. Either way the character becomes "+" and the conversion goes on after it.
        std::size_t skip = 1;
        if (is_surrogate_pair(units, count, pos)) skip = 2;
        out.push_back('+');
        replaced = true;
        pos += skip;
        iconv(cd, nullptr, nullptr, nullptr, nullptr);
    }
    return out;
}

bool utf16_from_narrow(std::string_view narrow, std::u16string& out) {
    out.clear();
    if (narrow.empty()) return true;
    std::lock_guard<std::mutex> held(widener.lock());
    iconv_t cd = widener.get();
    if (cd == reinterpret_cast<iconv_t>(-1)) return false;
    iconv(cd, nullptr, nullptr, nullptr, nullptr);

    std::string in(narrow);
    char* src = &in[0];
    std::size_t src_left = in.size();
    char chunk[512];
    std::string bytes;
    while (src_left > 0) {
        char* dst = chunk;
        std::size_t dst_left = sizeof chunk;
        std::size_t r = iconv(cd, &src, &src_left, &dst, &dst_left);
        int err = errno;
        bytes.append(chunk, static_cast<std::size_t>(dst - chunk));
        if (r != static_cast<std::size_t>(-1)) break;
        if (err != E2BIG) return false;  // EILSEQ or EINVAL: not a character of the codeset
    }
    for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
        out.push_back(static_cast<char16_t>(static_cast<unsigned char>(bytes[i]) |
                                            (static_cast<unsigned char>(bytes[i + 1]) << 8)));
    }
    return true;
}

std::size_t character_length(const char* text, std::size_t remaining) {
    if (static_cast<unsigned char>(*text) < 0x80 || MB_CUR_MAX == 1) return 1;
    std::mbstate_t state{};
    std::size_t n = std::mbrlen(text, remaining, &state);
    if (n == 0 || n == static_cast<std::size_t>(-1) || n == static_cast<std::size_t>(-2)) return 1;
    return n;
}

char native_separator(char) { return '/'; }

char preferred_separator() { return '/'; }

bool write_text(TextStream stream, std::string_view text) {
    std::FILE* file = stream == TextStream::output ? stdout : stderr;
    return std::fwrite(text.data(), 1, text.size(), file) == text.size();
}

ComponentProblem component_problem(std::string_view) { return ComponentProblem::none; }

std::string component_key(std::string_view component) { return std::string(component); }

bool ansi_spelling(std::u16string_view, std::string&) { return false; }

namespace {

// Lists an open directory and closes it.
bool list_open_directory(DIR* dir, std::vector<DirectoryNode>& nodes) {
    int fd = ::dirfd(dir);
    errno = 0;
    while (dirent* e = ::readdir(dir)) {
        std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        struct stat st;
        NodeKind kind = NodeKind::other;
        if (::fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
            if (S_ISREG(st.st_mode)) kind = NodeKind::regular;
            else if (S_ISDIR(st.st_mode)) kind = NodeKind::directory;
            else if (S_ISLNK(st.st_mode)) kind = NodeKind::symbolic_link;
        }
        const bool regular = kind == NodeKind::regular;
        nodes.push_back({std::move(name), kind, regular ? static_cast<std::uint64_t>(st.st_size) : 0,
                         regular ? FileIdentity{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)}
                                 : FileIdentity{},
                         regular});
        errno = 0;
    }
    int err = errno;
    ::closedir(dir);
    errno = err;
    return err == 0;
}

}  // namespace

bool list_directory(const std::string& path, std::vector<DirectoryNode>& nodes) {
    nodes.clear();
    DIR* dir = ::opendir(path.c_str());
    if (!dir) return false;
    return list_open_directory(dir, nodes);
}

bool path_exists(const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
}

bool is_symbolic_link(const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

bool link_target(const std::string& path, std::string& target) {
    std::string buffer(256, '\0');
    for (;;) {
        const ssize_t length = ::readlink(path.c_str(), &buffer[0], buffer.size());
        if (length < 0) return false;
        // readlink never terminates its text: a full buffer may have cut it short.
        if (static_cast<std::size_t>(length) < buffer.size()) {
            target.assign(buffer, 0, static_cast<std::size_t>(length));
            return true;
        }
        buffer.resize(buffer.size() * 2);
    }
}

FileHandle create_new_file(const std::string& path) {
    int fd;
    do {
        fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

bool flush_to_disk(FileHandle file) {
    // Some file systems and pipes cannot sync; that loses nothing that was written.
    return ::fsync(file) == 0 || errno == EINVAL || errno == EROFS;
}

bool replace_file(const std::string& from, const std::string& to) {
    return ::rename(from.c_str(), to.c_str()) == 0;
}


namespace {

// The handler may only use async-signal-safe calls, so the path waits in a fixed buffer.
char interrupt_path[8192];
volatile sig_atomic_t interrupt_path_set = 0;

extern "C" void remove_and_reraise(int signal_number) {
    if (interrupt_path_set) ::unlink(interrupt_path);
    ::raise(signal_number);  // SA_RESETHAND has put the default action back
}

}  // namespace

void remove_on_interrupt(const std::string& path) {
    interrupt_path_set = 0;
    if (path.empty() || path.size() >= sizeof interrupt_path) return;
    std::memcpy(interrupt_path, path.c_str(), path.size() + 1);
    interrupt_path_set = 1;
    static bool installed = false;
    if (installed) return;
    installed = true;
    for (int signal_number : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE, SIGUSR1, SIGUSR2, SIGALRM,
                              SIGVTALRM, SIGPROF}) {
        struct sigaction previous {};
        ::sigaction(signal_number, nullptr, &previous);
        if (previous.sa_handler == SIG_IGN) continue;  // started with it ignored: keep it so
        struct sigaction action {};
        action.sa_handler = remove_and_reraise;
        action.sa_flags = SA_RESETHAND;
        sigemptyset(&action.sa_mask);
        ::sigaction(signal_number, &action, nullptr);
    }
}

void ignore_broken_pipes() { ::signal(SIGPIPE, SIG_IGN); }

bool is_terminal_stderr() { return ::isatty(2) == 1; }
bool is_terminal_stdout() { return ::isatty(1) == 1; }
FileHandle standard_output() { return 1; }

NameRules name_rules() { return {}; }
char16_t upper_case_unit(char16_t unit) { return unit; }

std::vector<std::string> program_arguments(int argc, char** argv) {
    return std::vector<std::string>(argv, argv + argc);
}


// For the extraction walk.

FileHandle open_for_writing(const std::string& path) {
    int fd;
    do {
        fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

bool truncate_file(FileHandle file) {
    // As with O_TRUNC, a device or a pipe is left as it is.
    struct stat st;
    if (::fstat(file, &st) != 0) return false;
    if (!S_ISREG(st.st_mode)) return true;
    return ::ftruncate(file, 0) == 0 && ::lseek(file, 0, SEEK_SET) == 0;
}

bool truncate_file_to(FileHandle file, std::uint64_t size) {
    struct stat st;
    if (::fstat(file, &st) != 0) return false;
    if (!S_ISREG(st.st_mode)) return true;
    if (static_cast<std::uint64_t>(st.st_size) > size && ::ftruncate(file, static_cast<off_t>(size)) != 0) return false;
    return ::lseek(file, 0, SEEK_SET) == 0;
}

bool truncate_at_position(FileHandle file) {
    struct stat st;
    if (::fstat(file, &st) != 0) return false;
    if (!S_ISREG(st.st_mode)) return true;
    const off_t position = ::lseek(file, 0, SEEK_CUR);
    return position >= 0 && (position >= st.st_size || ::ftruncate(file, position) == 0);
}

bool file_identity(FileHandle file, FileIdentity& identity) {
    struct stat st;
    if (::fstat(file, &st) != 0) return false;
    identity.device = static_cast<std::uint64_t>(st.st_dev);
    identity.number = static_cast<std::uint64_t>(st.st_ino);
    return true;
}

bool modification_time(FileHandle file, std::int64_t& time) {
    struct stat st;
    if (::fstat(file, &st) != 0) return false;
    time = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    return true;
}

bool path_identity(const std::string& path, FileIdentity& identity) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return false;
    identity.device = static_cast<std::uint64_t>(st.st_dev);
    identity.number = static_cast<std::uint64_t>(st.st_ino);
    return true;
}

bool remove_directory(const std::string& path) { return ::rmdir(path.c_str()) == 0; }


// For walking and packing a tree.

namespace {

constexpr int directory_flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

int close_keeping_errno(int fd, int result) {
    int err = errno;
    ::close(fd);
    errno = err;
    return result;
}

// Opens `relative`, whose components `components` are, below the directory `base` (a
// descriptor or AT_FDCWD) with `flags`, every component before the last as a directory, no
// symbolic link followed and nothing outside `base` reached. Where the system can, this is
// one call; otherwise one component at a time, each from the descriptor of the one before.
int open_beneath(int base, const std::string& relative, const std::vector<std::string>& components,
                 int flags) {
    int opened;
    if (system_calls::open_beneath_in_one_call(base, relative, flags, opened)) return opened;
    if (components.empty()) {
        errno = relative.empty() ? ENOENT : EISDIR;
        return -1;
    }
    int fd = base;
    for (std::size_t i = 0; i < components.size(); ++i) {
        const bool last = i + 1 == components.size();
        int next;
        do {
            next = ::openat(fd, components[i].c_str(), last ? flags | O_NOFOLLOW : directory_flags, 0666);
        } while (next < 0 && errno == EINTR);
        if (fd != base) close_keeping_errno(fd, 0);
        fd = next;
        if (fd < 0) return -1;
    }
    return fd;
}

// The components of `relative` with a slash between them, empty ones left out (as the
// kernel does); a name ending with a slash has none when it names only directories.
std::vector<std::string> components_of(const std::string& relative) {
    std::vector<std::string> components;
    std::size_t start = 0;
    while (start <= relative.size()) {
        std::size_t end = relative.find('/', start);
        if (end == std::string::npos) end = relative.size();
        if (end > start) components.push_back(relative.substr(start, end - start));
        start = end + 1;
    }
    if (!relative.empty() && relative.back() == '/') components.clear();
    return components;
}

// Opens what the first `count` of `components` name below `root`, the last of them with
// `flags`, every one before it as a directory, no symbolic link followed.
int open_below(const std::string& root, const std::vector<std::string>& components, std::size_t count,
               int flags) {
    int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0 || count == 0) return fd;
    std::string relative;
    for (std::size_t i = 0; i < count; ++i) relative += (i ? "/" : "") + components[i];
    const std::vector<std::string> first(components.begin(), components.begin() + static_cast<std::ptrdiff_t>(count));
    const int opened = open_beneath(fd, relative, first, flags);
    return close_keeping_errno(fd, opened);
}

}  // namespace

bool list_directory_below(const std::string& root, const std::vector<std::string>& components,
                          std::vector<DirectoryNode>& nodes) {
    nodes.clear();
    int fd = open_below(root, components, components.size(), directory_flags);
    if (fd < 0) return false;
    DIR* dir = ::fdopendir(fd);
    if (!dir) {
        int err = errno;
        ::close(fd);
        errno = err;
        return false;
    }
    return list_open_directory(dir, nodes);
}

FileHandle open_regular_below(const std::string& root, const std::vector<std::string>& components,
                              NodeKind& kind) {
    kind = NodeKind::regular;
    if (components.empty()) {
        errno = EISDIR;
        return invalid_file;
    }
    int fd = open_below(root, components, components.size(),
                        O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ELOOP) kind = NodeKind::symbolic_link;  // the file or a directory on the way
        return invalid_file;
    }
    struct stat st;
    if (::fstat(fd, &st) != 0) {
        int err = errno;
        ::close(fd);
        errno = err;
        return invalid_file;
    }
    if (!S_ISREG(st.st_mode)) {
        kind = S_ISDIR(st.st_mode) ? NodeKind::directory : NodeKind::other;
        ::close(fd);
        return invalid_file;
    }
    return fd;
}

bool node_kind(const std::string& path, NodeKind& kind) {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) return false;
    kind = S_ISREG(st.st_mode)   ? NodeKind::regular
           : S_ISDIR(st.st_mode) ? NodeKind::directory
           : S_ISLNK(st.st_mode) ? NodeKind::symbolic_link
                                 : NodeKind::other;
    return true;
}

bool copy_permissions(const std::string& from, const std::string& to) {
    struct stat st;
    return ::stat(from.c_str(), &st) == 0 && ::chmod(to.c_str(), st.st_mode & 07777) == 0;
}

bool resize_file(FileHandle file, std::uint64_t size) {
    return ::ftruncate(file, static_cast<off_t>(size)) == 0 &&
           ::lseek(file, static_cast<off_t>(size), SEEK_SET) == static_cast<off_t>(size);
}

bool component_too_long(std::string_view component) {
    static const long name_max = [] {
        long n = ::pathconf(".", _PC_NAME_MAX);
        return n > 0 ? n : 255;
    }();
    return component.size() > static_cast<std::size_t>(name_max);
}

}  // namespace platform

// The output directory of an extraction.

namespace platform {

namespace {

int base_of(std::intptr_t handle) { return handle < 0 ? AT_FDCWD : static_cast<int>(handle); }

NodeKind kind_of(mode_t mode) {
    return S_ISREG(mode)   ? NodeKind::regular
           : S_ISDIR(mode) ? NodeKind::directory
           : S_ISLNK(mode) ? NodeKind::symbolic_link
                           : NodeKind::other;
}

// An O_NONBLOCK open does not wait for a reader of a FIFO; once open, writes block again as
// on any output.
int blocking(int fd) {
    if (fd < 0) return fd;
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) return close_keeping_errno(fd, -1);
    return fd;
}

int open_below_base(int base, bool follow_links, const std::string& name, int flags) {
    int fd;
    if (follow_links) {
        do {
            fd = ::openat(base, name.c_str(), flags, 0666);
        } while (fd < 0 && errno == EINTR);
        return fd;
    }
    return open_beneath(base, name, components_of(name), flags);
}

// Runs `act` on the directory that holds `name`'s last component and on that component,
// with no link followed on the way there unless links are followed.
template <typename Act>
bool in_parent(int base, bool follow_links, const std::string& name, Act act) {
    if (follow_links) return act(base, name.c_str());
    std::string parent, last = name;
    const std::size_t slash = name.find_last_of('/');
    if (slash != std::string::npos) {
        parent = name.substr(0, slash);
        last = name.substr(slash + 1);
    }
    if (parent.find_first_not_of('/') == std::string::npos) return act(base, last.c_str());
    const int fd = open_beneath(base, parent, components_of(parent), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool done = act(fd, last.c_str());
    close_keeping_errno(fd, 0);
    return done;
}

}  // namespace

OutputDirectory::~OutputDirectory() {
    if (handle_ >= 0) ::close(static_cast<int>(handle_));
}

bool OutputDirectory::open(const std::string& path) {
    if (path.empty()) return true;
    ::mkdir(path.c_str(), 0777);
    int fd;
    do {
        fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return false;
    if (handle_ >= 0) ::close(static_cast<int>(handle_));
    handle_ = fd;
    return true;
}

FileHandle OutputDirectory::create_new_file(const std::string& name) const {
    return open_below_base(base_of(handle_), follow_links_, name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC);
}

FileHandle OutputDirectory::open_for_writing(const std::string& name) const {
    return blocking(open_below_base(base_of(handle_), follow_links_, name, O_WRONLY | O_CREAT | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
}

bool OutputDirectory::make_directory(const std::string& name) const {
    return in_parent(base_of(handle_), follow_links_, name, [](int dir, const char* last) { return ::mkdirat(dir, last, 0777) == 0; });
}

bool OutputDirectory::remove_file(const std::string& name) const {
    return in_parent(base_of(handle_), follow_links_, name, [](int dir, const char* last) { return ::unlinkat(dir, last, 0) == 0; });
}

bool OutputDirectory::remove_directory(const std::string& name) const {
    return in_parent(base_of(handle_), follow_links_, name, [](int dir, const char* last) { return ::unlinkat(dir, last, AT_REMOVEDIR) == 0; });
}

bool OutputDirectory::node_kind(const std::string& name, NodeKind& kind) const {
    struct stat st;
    if (!in_parent(base_of(handle_), follow_links_, name, [&](int dir, const char* last) {
            return ::fstatat(dir, last, &st, AT_SYMLINK_NOFOLLOW) == 0;
        }))
        return false;
    kind = kind_of(st.st_mode);
    return true;
}

bool OutputDirectory::identity(const std::string& name, FileIdentity& identity) const {
    struct stat st;
    const int flags = follow_links_ ? 0 : AT_SYMLINK_NOFOLLOW;
    if (!in_parent(base_of(handle_), follow_links_, name, [&](int dir, const char* last) { return ::fstatat(dir, last, &st, flags) == 0; }))
        return false;
    identity.device = static_cast<std::uint64_t>(st.st_dev);
    identity.number = static_cast<std::uint64_t>(st.st_ino);
    return true;
}

FileHandle OutputDirectory::create_temporary_beside(const std::string& name) const {
    const int base = base_of(handle_);
    const std::size_t slash = name.find_last_of('/');
    if (slash == std::string::npos || name.find_first_not_of('/') >= slash) return system_calls::open_unnamed_file(base);
    const std::string parent = name.substr(0, slash);
    const int directory = open_beneath(base, parent, components_of(parent), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (directory < 0) return invalid_file;
    return close_keeping_errno(directory, system_calls::open_unnamed_file(directory));
}

bool OutputDirectory::node_at(const std::string& name, NodeKind& kind) const {
    struct stat st;
    if (::fstatat(base_of(handle_), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
    kind = kind_of(st.st_mode);
    return true;
}

bool random_bytes(void* buffer, std::size_t size) {
    auto* out = static_cast<unsigned char*>(buffer);
    while (size > 0) {
        // getentropy hands out at most 256 bytes a call.
        const std::size_t piece = std::min<std::size_t>(size, 256);
        if (::getentropy(out, piece) != 0) return false;
        out += piece;
        size -= piece;
    }
    return true;
}

bool open_in_browser(const std::string& url) {
    posix_spawn_file_actions_t actions;
    if (::posix_spawn_file_actions_init(&actions) != 0) return false;
    // The opener and the browser it starts must not write into the terminal the server speaks on.
    ::posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    ::posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    ::posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::string program = "xdg-open";
    std::string argument = url;
    char* argv[] = {&program[0], &argument[0], nullptr};
    pid_t child = 0;
    const int started = ::posix_spawnp(&child, "xdg-open", &actions, nullptr, argv, environ);
    ::posix_spawn_file_actions_destroy(&actions);
    if (started != 0) {
        errno = started;
        return false;
    }
    // xdg-open may wait for the browser it starts, so a thread of its own reaps it.
    try {
        std::thread([child] { ::waitpid(child, nullptr, 0); }).detach();
    } catch (...) {
        // Without the thread the child stays a zombie until this process ends: harmless.
    }
    return true;
}

}  // namespace platform
