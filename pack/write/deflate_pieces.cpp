// deflate_pieces.cpp - zlib streams in pieces, and whole buffers through zlib.
#include "deflate_pieces.h"

#include <zlib.h>

#include <algorithm>
#include <new>

#include "deflate.h"

namespace {

// Deflate cannot refer further back than this, so a longer primer would gain nothing.
constexpr std::size_t window = 32 << 10;

// zlib's counters are 32 bits wide; every caller stays below 4 GiB.
uInt narrow(std::size_t n) { return static_cast<uInt>(n); }

// Frees zlib's state on every way out, exceptions included. Any failure to start counts as
// bad_alloc, so a level zlib does not accept would be reported as lack of memory too.
struct Stream {
    z_stream z{};
    Stream(int level, int window_bits) {
        if (deflateInit2(&z, level, Z_DEFLATED, window_bits, 8, Z_DEFAULT_STRATEGY) != Z_OK)
            throw std::bad_alloc();
    }
    ~Stream() { deflateEnd(&z); }
};

}  // namespace

std::size_t zlib_whole_bound(std::size_t size) { return compressBound(static_cast<uLong>(size)); }

std::size_t zlib_compress_whole(const unsigned char* in, std::size_t size, int level, unsigned char* out,
                                std::size_t room) {
    // 15 asks for a 32 KiB window with the zlib header and trailer around the data; the -15 in
    // compress_piece asks for bare deflate data.
    Stream s(level, 15);
    s.z.next_in = const_cast<unsigned char*>(in);
    s.z.avail_in = narrow(size);
    s.z.next_out = out;
    s.z.avail_out = narrow(room);
    int result = deflate(&s.z, Z_FINISH);
    if (result == Z_MEM_ERROR) throw std::bad_alloc();
    // With Z_FINISH, a single call reaches Z_STREAM_END only if the whole stream fitted. Any other
    // outcome becomes 0.
    return result == Z_STREAM_END ? room - s.z.avail_out : 0;
}

void piece_stream_header(int level, unsigned char out[2]) {
    // CMF: deflate with a 32 KiB window; FLG: the level's class, then the check bits.
    const unsigned cmf = 0x78;
    const unsigned level_class = level < 2 ? 0 : level < 6 ? 1 : level == 6 ? 2 : 3;
    unsigned flg = level_class << 6;
    // Makes the two bytes, read as one big-endian number, a multiple of 31. At level 5, flg is 64
    // and 30720 + 64 leaves 1, so 30 is added: 30814 is 31 * 994. At most 31 is added, which stays
    // within the low five bits.
    flg += 31 - (cmf * 256 + flg) % 31;
    out[0] = static_cast<unsigned char>(cmf);
    out[1] = static_cast<unsigned char>(flg);
}

std::size_t piece_bound(std::size_t size) {
    // deflateBound for raw data, plus the empty block of a sync flush.
    return compressBound(static_cast<uLong>(size)) + 16;
}

std::size_t compress_piece(const unsigned char* in, std::size_t size, std::size_t primer, int level,
                           bool last, unsigned char* out) {
    Stream s(std::min(level, 9), -15);
    primer = std::min(primer, window);
    // Reads the bytes just before `in`, so the caller must have them in the same buffer.
    if (primer > 0 && deflateSetDictionary(&s.z, in - primer, narrow(primer)) != Z_OK) throw std::bad_alloc();
    const std::size_t room = piece_bound(size);
    s.z.next_in = const_cast<unsigned char*>(in);
    s.z.avail_in = narrow(size);
    s.z.next_out = out;
    s.z.avail_out = narrow(room);
    // The output has room for the worst case, so one call takes all the input. Only Z_FINISH marks
    // a final block; a sync flush leaves the stream open for the next piece.
    int result = deflate(&s.z, last ? Z_FINISH : Z_SYNC_FLUSH);
    if (result == Z_MEM_ERROR) throw std::bad_alloc();
    return room - s.z.avail_out;
}

void piece_stream_trailer(std::uint32_t adler, unsigned char out[4]) {
    // Most significant byte first, as zlib streams need.
    for (int i = 0; i < 4; ++i) out[i] = static_cast<unsigned char>(adler >> (24 - 8 * i));
}

std::vector<unsigned char> compress_in_pieces(const unsigned char* in, std::size_t size, std::size_t piece,
                                              int level) {
    std::vector<unsigned char> stream(2);
    piece_stream_header(level, stream.data());
    std::uint32_t adler = 1;
    std::size_t offset = 0;
    // The body runs once even for empty input, which still needs a closing piece. `piece` must be
    // above 0, or offset would never advance.
    do {
        const std::size_t n = std::min(piece, size - offset);
        const std::size_t at = stream.size();
        stream.resize(at + piece_bound(n));
        const std::size_t primer = std::min(offset, window);
        // The buffer was grown to the worst case and is cut back here to what the piece really
        // took, so the next one follows without a gap.
        stream.resize(at + compress_piece(in + offset, n, primer, level, offset + n == size, stream.data() + at));
        adler = adler32_join(adler, adler32_of(in + offset, n), n);
        offset += n;
    } while (offset < size);
    stream.resize(stream.size() + 4);
    piece_stream_trailer(adler, stream.data() + stream.size() - 4);
    return stream;
}

std::uint32_t adler32_of(const unsigned char* data, std::size_t size) {
    // Called with no buffer, adler32 returns its starting value, 1.
    uLong a = adler32(0L, Z_NULL, 0);
    // adler32 takes at most 4 GiB - 1 bytes per call; pieces are far smaller.
    return static_cast<std::uint32_t>(adler32(a, data, narrow(size)));
}

std::uint32_t adler32_join(std::uint32_t a, std::uint32_t b, std::uint64_t b_length) {
    // Only the length modulo 65521 matters, so a 32-bit z_off_t loses nothing.
    return static_cast<std::uint32_t>(adler32_combine(a, b, static_cast<z_off_t>(b_length % 65521)));
}
