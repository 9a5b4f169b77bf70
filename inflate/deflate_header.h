// deflate_header.h - the header of a deflate block with Huffman codes of its own, read as zlib
// reads it, to tell whether every codeword of the block names a symbol.
#pragma once

#include <cstdint>

// True when the bits from `bit` of the `size` bytes at `data` (least significant first, as
// deflate reads them) begin a block with codes of its own (type 2) whose header lies wholly
// within those bytes, that zlib accepts, and whose literal/length and distance codes are both
// complete. zlib also accepts two incomplete codes: a lone one-bit code, and no distance codes
// at all; both give false here. `*end` becomes the first bit after the header.
bool complete_dynamic_header(const unsigned char* data, std::uint64_t size, std::uint64_t bit, std::uint64_t* end);
