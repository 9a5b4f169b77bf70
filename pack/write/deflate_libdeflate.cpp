// deflate_libdeflate.cpp - whole buffers through libdeflate.
#include <libdeflate.h>

#include <memory>
#include <new>

#include "deflate.h"
#include "deflate_pieces.h"

namespace {

struct Release {
    void operator()(libdeflate_compressor* c) const { libdeflate_free_compressor(c); }
};

// One compressor per thread and level: making one allocates its tables.
libdeflate_compressor* compressor(int level) {
    thread_local std::unique_ptr<libdeflate_compressor, Release> kept[13];
    if (!kept[level]) {
        kept[level].reset(libdeflate_alloc_compressor(level));
        if (!kept[level]) throw std::bad_alloc();
    }
    return kept[level].get();
}

}  // namespace

int highest_level() { return 12; }

const char* whole_compressor() { return "libdeflate " LIBDEFLATE_VERSION_STRING; }

std::size_t whole_bound(std::size_t size) {
    return libdeflate_zlib_compress_bound(compressor(1), size);
}

std::size_t compress_whole(const unsigned char* in, std::size_t size, int level, unsigned char* out,
                           std::size_t room) {
    // Level 0 is zlib's stored blocks, which libdeflate does not make the same way.
    if (level == 0) return zlib_compress_whole(in, size, level, out, room);
    return libdeflate_zlib_compress(compressor(level), in, size, out, room);
}
