// deflate_zlib.cpp - whole buffers through zlib (this build has no libdeflate).
#include <zlib.h>

#include "deflate.h"
#include "deflate_pieces.h"

int highest_level() { return 9; }

const char* whole_compressor() { return "zlib " ZLIB_VERSION; }

std::size_t whole_bound(std::size_t size) { return zlib_whole_bound(size); }

std::size_t compress_whole(const unsigned char* in, std::size_t size, int level, unsigned char* out,
                           std::size_t room) {
    return zlib_compress_whole(in, size, level, out, room);
}
