// deflate.h - making zlib streams (RFC 1950), whole or in pieces.
//
// A whole buffer goes to libdeflate where the build has it, and to zlib otherwise. Pieces of
// a large file always go through zlib: each piece is deflated on its own, primed with the
// 32 KiB before it, and ends on a byte boundary without closing the stream, so the pieces
// laid end to end after one header, with the Adler-32 of the whole file after them, are one
// zlib stream. Either way zlib's uncompress inflates the result to exactly the input.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

// Chosen from the measurements in bench/README.md: the fastest level whose archives stay
// within 1% of zip -6's.
constexpr int default_level = 5;

// The highest level whole buffers take: 12 with libdeflate, 9 with zlib. Pieces take at most 9.
int highest_level();

// The library and version that compress whole buffers, such as "libdeflate 1.14".
const char* whole_compressor();

// The largest stream compress_whole can make from `size` bytes.
std::size_t whole_bound(std::size_t size);

// Compresses `size` bytes into `out`, which has room for `room` bytes. Returns the length of
// the stream, or 0 when it does not fit. Throws std::bad_alloc.
std::size_t compress_whole(const unsigned char* in, std::size_t size, int level, unsigned char* out,
                           std::size_t room);

// The 2-byte zlib header that starts a stream made of pieces.
void piece_stream_header(int level, unsigned char out[2]);

// The largest piece compress_piece can make from `size` bytes.
std::size_t piece_bound(std::size_t size);

// Deflates one piece: `size` bytes at `in`, whose `primer` bytes before it (at most 32 KiB)
// serve as the dictionary. `last` closes the deflate data. Returns the length written to
// `out`, which must hold piece_bound(size) bytes. Throws std::bad_alloc.
std::size_t compress_piece(const unsigned char* in, std::size_t size, std::size_t primer, int level,
                           bool last, unsigned char* out);

// The 4 bytes that close a stream made of pieces: the Adler-32 of all their input.
void piece_stream_trailer(std::uint32_t adler, unsigned char out[4]);

// A whole stream made of pieces of at most `piece` bytes, in memory: what create writes
// piece by piece, for the checks that compare it with zlib.
std::vector<unsigned char> compress_in_pieces(const unsigned char* in, std::size_t size, std::size_t piece,
                                              int level);

std::uint32_t adler32_of(const unsigned char* data, std::size_t size);
// The Adler-32 of A followed by B, from the two and the length of B.
std::uint32_t adler32_join(std::uint32_t a, std::uint32_t b, std::uint64_t b_length);
