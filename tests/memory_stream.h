// memory_stream.h - a zlib stream held in memory, read as the parallel inflater reads an
// archive, and what it inflates gathered into a string.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

namespace memory_stream {

// Reads `size` bytes of `stream` at `offset`; the inflater asks for no more than there is.
inline auto reader(const std::string& stream) {
    return [&stream](std::uint64_t offset, unsigned char* buffer, std::size_t size) {
        std::memcpy(buffer, stream.data() + offset, size);
        return true;
    };
}

// Appends each piece it is given to `out`.
inline auto appender(std::string& out) {
    return [&out](const unsigned char* data, std::size_t size) {
        out.append(reinterpret_cast<const char*>(data), size);
        return true;
    };
}

}  // namespace memory_stream
