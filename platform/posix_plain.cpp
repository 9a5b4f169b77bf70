// posix_plain.cpp - for POSIX systems other than Linux: no calls of their own beneath posix.cpp.
#include "platform.h"
#include "posix_system.h"

#include <cerrno>

namespace platform {

namespace system_calls {

void copy_in_kernel(int, std::uint64_t&, int, std::uint64_t&) {}

void advise_large_pages(void*, std::size_t) {}

unsigned affinity_processors() { return 0; }

bool open_beneath_in_one_call(int, const std::string&, int, int&) { return false; }

int open_unnamed_file(int) {
    errno = ENOTSUP;
    return -1;
}

}  // namespace system_calls

void start_writeback(FileHandle, std::uint64_t, std::uint64_t) {}

}  // namespace platform
