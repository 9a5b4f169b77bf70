// block_start.h - a quick test for the start of a deflate block with its own Huffman codes,
// used to guess where a later part of a stream may be inflated from.
#pragma once

#include <cstdint>

// True when the bits from `bit` on (least significant first, as deflate reads them) begin a
// block that is not the last, with codes of its own that zlib's table rules accept: code
// lengths that form complete codes (or one lone code), a code for end-of-block, no repeat
// before the first length or past the last. `data` holds `size` bytes and at least 16 more
// readable bytes after them; bits past `size` bytes never count. A guess only: a true answer
// is no proof that a block starts there.
bool plausible_block_start(const unsigned char* data, std::uint64_t size, std::uint64_t bit);

// The first bit from `from` up to (not including) `to` at which plausible_block_start holds,
// or `to` when there is none. The same conditions on `data` and `size`.
std::uint64_t next_plausible_block_start(const unsigned char* data, std::uint64_t size, std::uint64_t from,
                                         std::uint64_t to);
