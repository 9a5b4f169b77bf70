// zlib_check.cpp - a walk over a zlib stream that decodes every code but produces no bytes.
//
// It refuses exactly what zlib's inflate refuses when the whole output fits one buffer: a bad
// header or a preset dictionary; a block of type 3; a stored block whose length and its
// complement disagree; more than 286 length or 30 distance codes; a code-length code that is
// over-subscribed or incomplete; a repeat before the first length or past the last; no code
// for end-of-block; a length or distance code that is over-subscribed, or incomplete other than
// a single one-bit code (whose codeword 1 is then invalid); codes 286, 287 and distance codes
// 30, 31 in fixed blocks; a distance beyond the bytes produced so far; more output than room;
// and input that ends before the stream and its four check bytes do.
#include "zlib_check.h"

#include <cstdint>

#include "byte_order.h"

namespace {

constexpr int max_bits = 15;
constexpr int fast_bits = 12;

const std::uint16_t length_base[29] = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
                                       31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258};
const std::uint8_t length_extra[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                       2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
const std::uint16_t distance_base[30] = {1,    2,    3,    4,    5,    7,     9,     13,    17,  25,
                                         33,   49,   65,   97,   129,  193,   257,   385,   513, 769,
                                         1025, 1537, 2049, 3073, 4097, 6145,  8193,  12289, 16385, 24577};
const std::uint8_t distance_extra[30] = {0, 0, 0, 0, 1, 1, 2, 2,  3,  3,  4,  4,  5,  5,  6,
                                         6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};
const std::uint8_t code_length_order[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};

// Bits are taken least significant first. `bits` counts the valid bits in `buffer`; bits
// above them are zero or copies of the bytes that follow.
class BitReader {
public:
    BitReader(const unsigned char* data, std::size_t size) : data_(data), size_(size) {}

    void refill() {
        if (bits_ >= 56) return;
        if (size_ - position_ >= 8) {
            std::uint64_t word = read_le32(data_ + position_) |
                                 (static_cast<std::uint64_t>(read_le32(data_ + position_ + 4)) << 32);
            buffer_ |= word << bits_;
            position_ += (63 - bits_) >> 3;
            bits_ |= 56;
        } else {
            while (bits_ <= 56 && position_ < size_) {
                buffer_ |= static_cast<std::uint64_t>(data_[position_++]) << bits_;
                bits_ += 8;
            }
        }
    }

    // False when the input ends first.
    bool take(unsigned count, std::uint32_t& value) {
        if (bits_ < count) refill();
        if (bits_ < count) return false;
        value = static_cast<std::uint32_t>(buffer_ & ((std::uint64_t{1} << count) - 1));
        drop(count);
        return true;
    }

    // Only while available() >= count.
    std::uint32_t take_unchecked(unsigned count) {
        std::uint32_t value = static_cast<std::uint32_t>(buffer_ & ((std::uint64_t{1} << count) - 1));
        drop(count);
        return value;
    }

    std::uint64_t peek() const { return buffer_; }
    unsigned available() const { return bits_; }
    void drop(unsigned count) {
        buffer_ >>= count;
        bits_ -= count;
    }

    void align() { drop(bits_ & 7); }

    // After align(): skips whole bytes. False when the input ends first.
    bool skip_bytes(std::uint32_t count) {
        while (count > 0 && bits_ >= 8) {
            drop(8);
            --count;
        }
        if (count == 0) return true;
        buffer_ = 0;
        bits_ = 0;
        if (size_ - position_ < count) return false;
        position_ += count;
        return true;
    }

    // After align(): the whole bytes not taken yet.
    std::size_t bytes_left() const { return bits_ / 8 + (size_ - position_); }

private:
    const unsigned char* data_;
    std::size_t size_;
    std::size_t position_ = 0;
    std::uint64_t buffer_ = 0;
    unsigned bits_ = 0;
};

class Code {
public:
    // False for the sets of lengths zlib refuses. An empty set is accepted, as zlib does,
    // and then decoding any symbol fails.
    bool build(const std::uint8_t* lengths, unsigned count, bool code_length_code) {
        for (auto& c : count_) c = 0;
        for (auto& f : fast_) f = 0;
        for (unsigned s = 0; s < count; ++s) ++count_[lengths[s]];
        count_[0] = 0;
        int max = max_bits;
        while (max > 0 && count_[max] == 0) --max;
        if (max == 0) return true;
        int left = 1;
        for (int len = 1; len <= max_bits; ++len) {
            left = (left << 1) - count_[len];
            if (left < 0) return false;
        }
        if (left > 0 && (code_length_code || max != 1)) return false;

        std::uint16_t offset[max_bits + 2] = {};
        for (int len = 1; len <= max_bits; ++len) offset[len + 1] = offset[len] + count_[len];
        std::uint32_t next_code[max_bits + 1] = {};
        std::uint32_t code = 0;
        for (int len = 1; len <= max_bits; ++len) {
            code = (code + count_[len - 1]) << 1;
            next_code[len] = code;
        }
        for (unsigned s = 0; s < count; ++s) {
            unsigned len = lengths[s];
            if (len == 0) continue;
            symbol_[offset[len]++] = static_cast<std::uint16_t>(s);
            std::uint32_t c = next_code[len]++;
            if (len > fast_bits) continue;
            std::uint32_t reversed = 0;
            for (unsigned b = 0; b < len; ++b) reversed |= ((c >> b) & 1) << (len - 1 - b);
            for (std::uint32_t k = reversed; k < (1u << fast_bits); k += 1u << len)
                fast_[k] = static_cast<std::uint16_t>((s << 4) | len);
        }
        return true;
    }

    // The next symbol, or -1 for an invalid codeword or input that ends first.
    int decode(BitReader& in) const {
        if (in.available() < max_bits) in.refill();
        return decode_buffered(in);
    }

    // decode() without the refill, for callers that have refilled already.
    int decode_buffered(BitReader& in) const {
        std::uint64_t bits = in.peek();
        std::uint16_t entry = fast_[bits & ((1u << fast_bits) - 1)];
        if (entry != 0) {
            unsigned len = entry & 15;
            if (len > in.available()) return -1;
            in.drop(len);
            return entry >> 4;
        }
        // Canonical decoding one bit at a time, for codewords longer than the table.
        int code = 0, first = 0, index = 0;
        unsigned limit = in.available() < max_bits ? in.available() : max_bits;
        for (unsigned len = 1; len <= limit; ++len) {
            code |= static_cast<int>((bits >> (len - 1)) & 1);
            int n = count_[len];
            if (code - n < first) {
                in.drop(len);
                return symbol_[index + (code - first)];
            }
            index += n;
            first = (first + n) << 1;
            code <<= 1;
        }
        return -1;
    }

private:
    std::uint16_t count_[max_bits + 1] = {};
    std::uint16_t symbol_[288] = {};
    std::uint16_t fast_[1 << fast_bits] = {};
};

struct FixedCodes {
    Code literal_length, distance;
    FixedCodes() {
        std::uint8_t lengths[288];
        for (int s = 0; s < 288; ++s) lengths[s] = s < 144 ? 8 : s < 256 ? 9 : s < 280 ? 7 : 8;
        literal_length.build(lengths, 288, false);
        std::uint8_t five[32];
        for (auto& l : five) l = 5;
        distance.build(five, 32, false);
    }
};

inline bool walk_codes_on(BitReader& in, const Code& literal_length, const Code& distance,
                          std::uint64_t& out, std::uint64_t room) {
    // A length with its distance takes at most 15 + 5 + 15 + 13 bits.
    constexpr unsigned longest_pair = 48;
    for (;;) {
        in.refill();
        if (in.available() < longest_pair) break;
        int symbol = literal_length.decode_buffered(in);
        if (symbol < 0) return false;
        if (symbol < 256) {
            if (++out > room) return false;
            continue;
        }
        if (symbol == 256) return true;
        symbol -= 257;
        if (symbol >= 29) return false;
        std::uint64_t length = length_base[symbol] + in.take_unchecked(length_extra[symbol]);
        int d = distance.decode_buffered(in);
        if (d < 0 || d >= 30) return false;
        if (distance_base[d] + in.take_unchecked(distance_extra[d]) > out) return false;
        out += length;
        if (out > room) return false;
    }
    // Near the end of the input every step checks that its bits are there.
    for (;;) {
        int symbol = literal_length.decode(in);
        if (symbol < 0) return false;
        if (symbol < 256) {
            if (++out > room) return false;
            continue;
        }
        if (symbol == 256) return true;
        symbol -= 257;
        if (symbol >= 29) return false;
        std::uint32_t extra;
        if (!in.take(length_extra[symbol], extra)) return false;
        std::uint64_t length = length_base[symbol] + extra;
        int d = distance.decode(in);
        if (d < 0 || d >= 30) return false;
        if (!in.take(distance_extra[d], extra)) return false;
        if (distance_base[d] + extra > out) return false;
        out += length;
        if (out > room) return false;
    }
}

bool walk_codes(BitReader& reader, const Code& literal_length, const Code& distance,
                std::uint64_t& produced, std::uint64_t room) {
    // Working on copies lets the compiler keep the reader and the count in registers.
    BitReader in = reader;
    std::uint64_t out = produced;
    const bool ok = walk_codes_on(in, literal_length, distance, out, room);
    reader = in;
    produced = out;
    return ok;
}

bool read_dynamic_codes(BitReader& in, Code& literal_length, Code& distance) {
    std::uint32_t hlit, hdist, hclen;
    if (!in.take(5, hlit) || !in.take(5, hdist) || !in.take(4, hclen)) return false;
    hlit += 257;
    hdist += 1;
    hclen += 4;
    if (hlit > 286 || hdist > 30) return false;

    std::uint8_t code_lengths[19] = {};
    for (std::uint32_t i = 0; i < hclen; ++i) {
        std::uint32_t v;
        if (!in.take(3, v)) return false;
        code_lengths[code_length_order[i]] = static_cast<std::uint8_t>(v);
    }
    Code code_length_code;
    if (!code_length_code.build(code_lengths, 19, true)) return false;

    std::uint8_t lengths[286 + 30] = {};
    const std::uint32_t total = hlit + hdist;
    for (std::uint32_t i = 0; i < total;) {
        int symbol = code_length_code.decode(in);
        if (symbol < 0) return false;
        if (symbol < 16) {
            lengths[i++] = static_cast<std::uint8_t>(symbol);
            continue;
        }
        std::uint8_t value = 0;
        std::uint32_t copy;
        if (symbol == 16) {
            if (i == 0 || !in.take(2, copy)) return false;
            value = lengths[i - 1];
            copy += 3;
        } else if (symbol == 17) {
            if (!in.take(3, copy)) return false;
            copy += 3;
        } else {
            if (!in.take(7, copy)) return false;
            copy += 11;
        }
        if (copy > total - i) return false;
        while (copy-- > 0) lengths[i++] = value;
    }
    if (lengths[256] == 0) return false;
    return literal_length.build(lengths, hlit, false) && distance.build(lengths + hlit, hdist, false);
}

}  // namespace

bool zlib_structure_acceptable(const unsigned char* source, std::size_t length, std::size_t room) {
    if (length < 2) return false;
    const unsigned cmf = source[0], flg = source[1];
    if ((cmf * 256 + flg) % 31 != 0 || (cmf & 0x0F) != 8 || (cmf >> 4) > 7 || (flg & 0x20) != 0)
        return false;

    static const FixedCodes fixed;
    BitReader in(source + 2, length - 2);
    std::uint64_t out = 0;
    Code literal_length, distance;
    std::uint32_t last = 0;
    while (last == 0) {
        std::uint32_t type;
        if (!in.take(1, last) || !in.take(2, type)) return false;
        if (type == 0) {
            in.align();
            std::uint32_t len, nlen;
            if (!in.take(16, len) || !in.take(16, nlen) || len != (~nlen & 0xFFFF)) return false;
            if (!in.skip_bytes(len)) return false;
            out += len;
            if (out > room) return false;
        } else if (type == 1) {
            if (!walk_codes(in, fixed.literal_length, fixed.distance, out, room)) return false;
        } else if (type == 2) {
            if (!read_dynamic_codes(in, literal_length, distance)) return false;
            if (!walk_codes(in, literal_length, distance, out, room)) return false;
        } else {
            return false;
        }
    }
    in.align();
    return in.bytes_left() >= 4;
}
