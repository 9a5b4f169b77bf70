// deflate_header.cpp - a dynamic block's code lengths, and whether they make complete codes.
#include "deflate_header.h"

#include <cstring>

namespace {

// Bits from a byte range, least significant first; never reads past the range.
class BitReader {
public:
    BitReader(const unsigned char* data, std::uint64_t size, std::uint64_t bit)
        : data_(data), size_(size), next_(bit / 8) {
        const unsigned skip = static_cast<unsigned>(bit % 8);
        if (skip != 0 && fill(skip)) drop(skip);
    }

    // Loads bytes until `count` bits (at most 57) are held; false when the range ends first.
    bool fill(unsigned count) {
        while (held_ < count) {
            if (next_ >= size_) return false;
            buffer_ |= static_cast<std::uint64_t>(data_[next_++]) << held_;
            held_ += 8;
        }
        return true;
    }
    unsigned held() const { return held_; }
    std::uint32_t peek(unsigned count) const {
        return static_cast<std::uint32_t>(buffer_ & ((std::uint64_t{1} << count) - 1));
    }
    void drop(unsigned count) {
        buffer_ >>= count;
        held_ -= count;
    }
    bool take(unsigned count, std::uint32_t* value) {
        if (!fill(count)) return false;
        *value = peek(count);
        drop(count);
        return true;
    }
    std::uint64_t position() const { return next_ * 8 - held_; }

private:
    const unsigned char* data_;
    std::uint64_t size_;
    std::uint64_t next_;
    std::uint64_t buffer_ = 0;
    unsigned held_ = 0;
};

// Kraft's sum exactly one: no codeword is left over and none is given twice.
bool complete(const unsigned char* lengths, unsigned count) {
    unsigned per_length[16] = {};
    for (unsigned i = 0; i < count; ++i) ++per_length[lengths[i]];
    long left = 1;
    for (unsigned length = 1; length < 16; ++length) {
        left = 2 * left - per_length[length];
        if (left < 0) return false;
    }
    return left == 0;
}

// The code-length code, looked up by its next 7 bits as they come. Every index is filled,
// since the code is complete.
struct CodeLengthTable {
    unsigned char symbol[128];
    unsigned char length[128];

    explicit CodeLengthTable(const unsigned char (&lengths)[19]) {
        unsigned per_length[8] = {}, next[8] = {};
        for (unsigned char l : lengths) ++per_length[l];
        per_length[0] = 0;
        for (unsigned l = 1, code = 0; l < 8; ++l) next[l] = code = (code + per_length[l - 1]) << 1;
        for (unsigned s = 0; s < 19; ++s) {
            const unsigned l = lengths[s];
            if (l == 0) continue;
            const unsigned code = next[l]++;
            unsigned reversed = 0;  // codewords are sent most significant bit first
            for (unsigned i = 0; i < l; ++i) reversed |= ((code >> i) & 1) << (l - 1 - i);
            for (unsigned index = reversed; index < 128; index += 1u << l) {
                symbol[index] = static_cast<unsigned char>(s);
                length[index] = static_cast<unsigned char>(l);
            }
        }
    }
};

// The `total` lengths of the literal/length and distance codes, with zlib's repeat rules: no
// repeat of the previous length before the first, none past the last.
bool read_lengths(BitReader& in, const CodeLengthTable& table, unsigned total, unsigned char* lengths) {
    for (unsigned i = 0; i < total;) {
        in.fill(7);  // fewer near the end of the range: the codeword may still be shorter
        const std::uint32_t index = in.peek(in.held() < 7 ? in.held() : 7);
        const unsigned length = table.length[index];
        if (length > in.held()) return false;
        in.drop(length);
        const unsigned symbol = table.symbol[index];
        if (symbol < 16) {
            lengths[i++] = static_cast<unsigned char>(symbol);
            continue;
        }
        std::uint32_t extra;
        unsigned value = 0, repeat;
        if (symbol == 16) {
            if (i == 0 || !in.take(2, &extra)) return false;
            value = lengths[i - 1];
            repeat = 3 + extra;
        } else if (symbol == 17) {
            if (!in.take(3, &extra)) return false;
            repeat = 3 + extra;
        } else {
            if (!in.take(7, &extra)) return false;
            repeat = 11 + extra;
        }
        if (repeat > total - i) return false;
        std::memset(lengths + i, static_cast<int>(value), repeat);
        i += repeat;
    }
    return true;
}

}  // namespace

bool complete_dynamic_header(const unsigned char* data, std::uint64_t size, std::uint64_t bit, std::uint64_t* end) {
    BitReader in(data, size, bit);
    std::uint32_t head;
    if (!in.take(17, &head)) return false;
    if (((head >> 1) & 3) != 2) return false;
    const unsigned literals = 257 + ((head >> 3) & 31), distances = 1 + ((head >> 8) & 31);
    const unsigned code_lengths = 4 + ((head >> 13) & 15);
    if (literals > 286 || distances > 30) return false;

    static const unsigned char order[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};
    unsigned char pre[19] = {};
    for (unsigned i = 0; i < code_lengths; ++i) {
        std::uint32_t length;
        if (!in.take(3, &length)) return false;
        pre[order[i]] = static_cast<unsigned char>(length);
    }
    // zlib refuses an incomplete code-length code, so only a complete one reads on.
    if (!complete(pre, 19)) return false;

    unsigned char lengths[286 + 30];
    if (!read_lengths(in, CodeLengthTable(pre), literals + distances, lengths)) return false;
    if (lengths[256] == 0) return false;
    if (!complete(lengths, literals) || !complete(lengths + literals, distances)) return false;
    *end = in.position();
    return true;
}
