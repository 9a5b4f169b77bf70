// posix_system.h - what posix.cpp asks of the system beneath it beyond generic POSIX.
//
// linux.cpp answers with Linux's own calls; posix_plain.cpp, built on other POSIX systems,
// answers that the system has nothing of its own, and posix.cpp then does it the generic way.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace platform::system_calls {

// Copies bytes of `source` from `offset` to `target` at its position inside the kernel, as
// far as it goes, moving `offset` on and `size` down by what it copied.
void copy_in_kernel(int source, std::uint64_t& offset, int target, std::uint64_t& size);

// Asks for large pages behind the fresh mapping `block`; advice only.
void advise_large_pages(void* block, std::size_t size);

// The processors this process may run on; 0 when the system cannot tell.
unsigned affinity_processors();

// Opens `relative` below the directory `base` with `flags` in one call that follows no
// symbolic link and reaches nothing outside `base`. False when the system has no such call or
// declines it for this name; otherwise true, with `opened` the descriptor or -1 and errno set.
bool open_beneath_in_one_call(int base, const std::string& relative, int flags, int& opened);

// Opens a file without a name in the directory `directory`, for reading and writing. -1
// with errno set where the system has no such files.
int open_unnamed_file(int directory);

}  // namespace platform::system_calls
