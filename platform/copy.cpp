// copy.cpp - the portable part of the platform layer: copying a file range through a buffer,
// built on each platform's read_at and write_all.
#include <algorithm>
#include <memory>

#include "platform.h"

namespace platform {

CopyStatus copy_through_buffer(FileHandle source, std::uint64_t offset, FileHandle target,
                               std::uint64_t size) {
    constexpr std::size_t piece = 1 << 20;
    std::unique_ptr<unsigned char[]> buffer(new unsigned char[std::min<std::uint64_t>(size, piece)]);
    while (size > 0) {
        std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(size, piece));
        std::int64_t got = read_at(source, offset, buffer.get(), want);
        if (got < 0) return CopyStatus::read_failed;
        if (got == 0) return CopyStatus::source_ended;
        if (!write_all(target, buffer.get(), static_cast<std::size_t>(got))) return CopyStatus::write_failed;
        offset += static_cast<std::uint64_t>(got);
        size -= static_cast<std::uint64_t>(got);
    }
    return CopyStatus::ok;
}

}  // namespace platform
