// block_start.cpp - the deflate header test behind the candidates for parallel inflation.
#include "block_start.h"

#include <cstring>

namespace {

std::uint64_t load_word(const unsigned char* bytes) {
    std::uint64_t word = 0;
    for (unsigned i = 0; i < 8; ++i) word |= static_cast<std::uint64_t>(bytes[i]) << (8 * i);
    return word;
}

class Bits {
public:
    Bits(const unsigned char* data, std::uint64_t size, std::uint64_t bit)
        : data_(data), limit_(size * 8), bit_(bit) {}

    bool has(unsigned count) const { return bit_ + count <= limit_; }

    // At most 32 bits; the 16 bytes after the last one are readable.
    std::uint32_t peek(unsigned count) const {
        return static_cast<std::uint32_t>((load_word(data_ + bit_ / 8) >> (bit_ % 8)) & ((std::uint64_t{1} << count) - 1));
    }
    std::uint32_t take(unsigned count) {
        const std::uint32_t value = peek(count);
        bit_ += count;
        return value;
    }
    void skip(unsigned count) { bit_ += count; }

private:
    const unsigned char* data_;
    std::uint64_t limit_;
    std::uint64_t bit_;
};

// zlib's rule: over-subscribed never; incomplete only for a code whose longest length is 1,
// never for the code-length code; no lengths at all only outside the literal code.
bool acceptable_code(const unsigned char* lengths, unsigned count, unsigned longest, bool code_length_code) {
    unsigned per_length[16] = {};
    unsigned max = 0;
    for (unsigned i = 0; i < count; ++i) {
        ++per_length[lengths[i]];
        if (lengths[i] > max) max = lengths[i];
    }
    if (max == 0) return !code_length_code;
    int left = 1;
    for (unsigned length = 1; length <= longest; ++length) {
        left <<= 1;
        left -= static_cast<int>(per_length[length]);
        if (left < 0) return false;
    }
    return left == 0 || (!code_length_code && max == 1);
}

// The code-length code `pre` as a table of its next 7 bits, as they come.
void code_length_table(const unsigned char (&pre)[19], unsigned char (&symbol_of)[128],
                       unsigned char (&length_of)[128]) {
    unsigned per_length[8] = {}, next[8] = {};
    for (unsigned s = 0; s < 19; ++s) ++per_length[pre[s]];
    per_length[0] = 0;
    for (unsigned length = 1, code = 0; length < 8; ++length) next[length] = code = (code + per_length[length - 1]) << 1;
    for (unsigned s = 0; s < 19; ++s) {
        const unsigned length = pre[s];
        if (length == 0) continue;
        const unsigned code = next[length]++;
        unsigned reversed = 0;
        for (unsigned i = 0; i < length; ++i) reversed |= ((code >> i) & 1) << (length - 1 - i);
        for (unsigned fill = reversed; fill < 128; fill += 1u << length) {
            symbol_of[fill] = static_cast<unsigned char>(s);
            length_of[fill] = static_cast<unsigned char>(length);
        }
    }
}

// The `total` code lengths of the literal and distance codes, read with the code-length code;
// false when they run out or repeat past the end.
bool read_code_lengths(Bits& in, const unsigned char (&symbol_of)[128], const unsigned char (&length_of)[128],
                       unsigned total, unsigned char* lengths) {
    for (unsigned i = 0; i < total;) {
        if (!in.has(7 + 7)) return false;  // the longest code and its longest extra bits
        const std::uint32_t look = in.peek(7);
        in.skip(length_of[look]);
        const unsigned symbol = symbol_of[look];
        unsigned repeat, value = 0;
        if (symbol < 16) {
            lengths[i++] = static_cast<unsigned char>(symbol);
            continue;
        } else if (symbol == 16) {
            if (i == 0) return false;
            value = lengths[i - 1];
            repeat = 3 + in.take(2);
        } else if (symbol == 17) {
            repeat = 3 + in.take(3);
        } else {
            repeat = 11 + in.take(7);
        }
        if (i + repeat > total) return false;
        std::memset(lengths + i, static_cast<int>(value), repeat);
        i += repeat;
    }
    return true;
}

}  // namespace

bool plausible_block_start(const unsigned char* data, std::uint64_t size, std::uint64_t bit) {
    Bits in(data, size, bit);
    if (!in.has(17)) return false;
    const std::uint32_t head = in.take(17);
    if ((head & 7) != 4) return false;  // not the last block, codes of its own
    const unsigned literals = 257 + ((head >> 3) & 31), distances = 1 + ((head >> 8) & 31);
    const unsigned code_lengths = 4 + ((head >> 13) & 15);
    if (literals > 286 || distances > 30) return false;

    static const unsigned char order[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};
    if (!in.has(3 * code_lengths)) return false;
    unsigned char pre[19] = {};
    for (unsigned i = 0; i < code_lengths; ++i) pre[order[i]] = static_cast<unsigned char>(in.take(3));
    if (!acceptable_code(pre, 19, 7, true)) return false;

    unsigned char symbol_of[128], length_of[128];
    code_length_table(pre, symbol_of, length_of);

    unsigned char lengths[286 + 30];
    if (!read_code_lengths(in, symbol_of, length_of, literals + distances, lengths)) return false;
    if (lengths[256] == 0) return false;
    return acceptable_code(lengths, literals, 15, false) && acceptable_code(lengths + literals, distances, 15, false);
}

std::uint64_t next_plausible_block_start(const unsigned char* data, std::uint64_t size, std::uint64_t from,
                                         std::uint64_t to) {
    for (std::uint64_t bit = from; bit < to;) {
        const std::uint64_t byte = bit / 8;
        const std::uint64_t word = load_word(data + byte), later = load_word(data + byte + 2);
        // Most bits fail on the block type, the counts or a code-length code that is not
        // complete (the first 18 of its lengths are in `later`), seen from the words at hand.
        for (unsigned shift = static_cast<unsigned>(bit % 8); shift < 8 && bit < to; ++shift, ++bit) {
            const std::uint64_t head = word >> shift;
            if ((head & 7) != 4 || ((head >> 3) & 31) > 29 || ((head >> 8) & 31) > 29) continue;
            const unsigned code_lengths = 4 + static_cast<unsigned>((head >> 13) & 15);
            const std::uint64_t lengths = later >> (shift + 1);
            unsigned used = 0;  // in 128ths of the code space
            for (unsigned i = 0; i < code_lengths && i < 18; ++i)
                if (const unsigned length = (lengths >> (3 * i)) & 7) used += 128 >> length;
            // A 19th length adds at most 64.
            if (used > 128 || used + (code_lengths == 19 ? 64 : 0) < 128) continue;
            if (plausible_block_start(data, size, bit)) return bit;
        }
    }
    return to;
}
