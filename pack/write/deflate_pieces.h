// deflate_pieces.h - the zlib side of deflate.h, shared by both builds.
#pragma once

#include <cstddef>

std::size_t zlib_whole_bound(std::size_t size);
std::size_t zlib_compress_whole(const unsigned char* in, std::size_t size, int level, unsigned char* out,
                                std::size_t room);
