// deflate_builder.h - zlib streams written block by block, literal by literal and match by
// match, with the bytes they stand for kept beside them: streams no compressor makes, built to
// reach one rule at a time.
#pragma once

#include <zlib.h>

#include <string>
#include <utility>
#include <vector>

#include "inflate_cases.h"

namespace deflate_builder {

using inflate_cases::BitWriter;
using inflate_cases::Codes;

// Complete codes with every symbol in them: literal/length 0-225 eight bits and 226-285 nine;
// distance 0-1 four bits and 2-29 five.
inline std::vector<unsigned> full_literal_lengths() {
    std::vector<unsigned> lengths(286, 8);
    for (unsigned s = 226; s < 286; ++s) lengths[s] = 9;
    return lengths;
}
inline std::vector<unsigned> full_distance_lengths() {
    std::vector<unsigned> lengths(30, 5);
    lengths[0] = lengths[1] = 4;
    return lengths;
}

class Builder {
public:
    // A block with codes of its own, sent with the lengths given.
    Builder& dynamic(bool last, const std::vector<unsigned>& literal_lengths = full_literal_lengths(),
                     const std::vector<unsigned>& distance_lengths = full_distance_lengths()) {
        inflate_cases::dynamic_header(w_, last, literal_lengths, distance_lengths);
        literal_ = Codes(literal_lengths);
        distance_ = Codes(distance_lengths);
        fixed_ = false;
        return *this;
    }
    // The same, its header sent as given: the 19 lengths of the code-length code (by symbol)
    // and the code-length symbols with their extra bits, which must spell the lengths given.
    Builder& dynamic_as_sent(bool last, const std::vector<unsigned>& code_length_lengths,
                             const std::vector<std::pair<unsigned, unsigned>>& sent,
                             const std::vector<unsigned>& literal_lengths, const std::vector<unsigned>& distance_lengths) {
        static const unsigned order[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};
        w_.bits(last, 1);
        w_.bits(2, 2);
        w_.bits(static_cast<std::uint32_t>(literal_lengths.size() - 257), 5);
        w_.bits(static_cast<std::uint32_t>(distance_lengths.size() - 1), 5);
        w_.bits(19 - 4, 4);
        for (unsigned s : order) w_.bits(code_length_lengths[s], 3);
        const Codes pre(code_length_lengths);
        for (const auto& [symbol, extra] : sent) {
            pre.put(w_, symbol);
            if (symbol >= 16) w_.bits(extra, symbol == 16 ? 2 : symbol == 17 ? 3 : 7);
        }
        literal_ = Codes(literal_lengths);
        distance_ = Codes(distance_lengths);
        fixed_ = false;
        return *this;
    }
    Builder& fixed(bool last) {
        w_.bits(last, 1);
        w_.bits(1, 2);
        fixed_ = true;
        return *this;
    }
    Builder& stored(const std::string& bytes, bool last) {
        inflate_cases::stored_block(w_, bytes, last);
        made_ += bytes;
        return *this;
    }
    Builder& literals(const std::string& bytes) {
        for (unsigned char c : bytes) symbol(c);
        made_ += bytes;
        return *this;
    }
    // A match `length` (3-258) long from `distance` (1-32768) back. `length_as_284` sends a
    // length of 227-258 as symbol 284 with its extra bits, 258 too (zlib takes 284 + 31).
    Builder& match(unsigned length, unsigned distance, bool length_as_284 = false) {
        static const unsigned length_base[] = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
                                               31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258};
        static const unsigned length_extra[] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                                2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
        static const unsigned distance_base[] = {1,   2,   3,   4,    5,    7,    9,    13,   17,    25,
                                                 33,  49,  65,  97,   129,  193,  257,  385,  513,   769,
                                                 1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
        unsigned l = 28;
        if (!length_as_284)
            while (length_base[l] > length) --l;
        else
            l = 27;
        symbol(257 + l);
        w_.bits(length - length_base[l], length_extra[l]);
        unsigned d = 29;
        while (distance_base[d] > distance) --d;
        if (fixed_)
            w_.codeword(d, 5);
        else
            distance_.put(w_, d);
        w_.bits(distance - distance_base[d], d < 2 ? 0 : d / 2 - 1);
        for (unsigned i = 0; i < length; ++i)
            made_.push_back(distance <= made_.size() ? made_[made_.size() - distance] : '\0');
        return *this;
    }
    // Any literal/length symbol, without what it stands for.
    Builder& symbol(unsigned s) {
        if (fixed_)
            inflate_cases::fixed_literal(w_, s);
        else
            literal_.put(w_, s);
        return *this;
    }
    Builder& end_block() { return symbol(256); }
    // Bits as they stand, least significant first: a codeword no code gives, say.
    Builder& raw(std::uint32_t bits, unsigned count) {
        w_.bits(bits, count);
        return *this;
    }

    // The zlib stream, its check value over the bytes it stands for.
    std::string stream() const { return inflate_cases::zlib_wrap(w_.str(), made_); }
    const std::string& made() const { return made_; }

private:
    BitWriter w_;
    Codes literal_{{}}, distance_{{}};
    bool fixed_ = false;
    std::string made_;
};

}  // namespace deflate_builder
