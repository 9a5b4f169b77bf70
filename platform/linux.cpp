// linux.cpp - the calls of the platform layer that only Linux has, beside posix.cpp.
#include "platform.h"
#include "posix_system.h"

#include <linux/openat2.h>
#include <climits>
#include <fcntl.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace platform {

namespace system_calls {

void copy_in_kernel(int source, std::uint64_t& offset, int target, std::uint64_t& size) {
    // Page-cache pages are copied without a trip through user memory.
    while (size > 0) {
        off_t from = static_cast<off_t>(offset);
        std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(size, 1 << 30));
        ssize_t put = ::copy_file_range(source, &from, target, nullptr, want, 0);
        if (put <= 0) return;
        offset += static_cast<std::uint64_t>(put);
        size -= static_cast<std::uint64_t>(put);
    }
}

void advise_large_pages(void* block, std::size_t size) {
    // Where the kernel has no large pages to give, it keeps small ones.
    ::madvise(block, size, MADV_HUGEPAGE);
}

unsigned affinity_processors() {
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) != 0) return 0;
    const int count = CPU_COUNT(&set);
    return count > 0 ? static_cast<unsigned>(count) : 0;
}

bool open_beneath_in_one_call(int base, const std::string& relative, int flags, int& opened) {
#ifdef SYS_openat2
    if (relative.size() >= PATH_MAX) return false;
    struct open_how how {};
    how.flags = static_cast<std::uint64_t>(flags);
    if (flags & O_CREAT) how.mode = 0666;
    how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_BENEATH;
    long result;
    do {
        result = ::syscall(SYS_openat2, base, relative.c_str(), &how, sizeof how);
    } while (result < 0 && errno == EINTR);
    // An older kernel, a seccomp filter or a name too long for the call leaves it to the walk.
    if (result < 0 && (errno == ENOSYS || errno == EPERM || errno == EINVAL || errno == E2BIG)) return false;
    opened = static_cast<int>(result);
    return true;
#else
    (void)base, (void)relative, (void)flags, (void)opened;
    return false;
#endif
}

int open_unnamed_file(int directory) {
    int fd;
    do {
        fd = ::openat(directory, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

}  // namespace system_calls

void start_writeback(FileHandle file, std::uint64_t offset, std::uint64_t size) {
    ::sync_file_range(file, static_cast<off_t>(offset), static_cast<off_t>(size), SYNC_FILE_RANGE_WRITE);
}

}  // namespace platform
