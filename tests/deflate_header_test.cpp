// complete_dynamic_header beside zlib: it may take a header only where zlib reads the same
// header to the same bit, and takes every header zlib's own compressor writes.
#include <gtest/gtest.h>
#include <zlib.h>

#include <optional>
#include <random>
#include <string>
#include <vector>

#include "data.h"
#include "deflate_builder.h"
#include "deflate_header.h"
#include "inflate_cases.h"

namespace {

using inflate_cases::BitWriter;

// Uses zlib as the reference for where a deflate block header with its own codes ends.
// zlib_header_end starts inflate at a given bit of a raw stream and turns its state into an end
// bit, and block_starts walks a whole stream to list the bits where blocks begin. The tests give
// complete_dynamic_header built, shortened, compressor-made and damaged headers, and compare the
// end bit it reports for accepted ones with zlib's. Positions count bits from the start of the
// buffer, lowest bit of each byte first.
const unsigned char* bytes_of(const std::string& s) { return reinterpret_cast<const unsigned char*>(s.data()); }

// Where zlib, started raw at `bit` of `data`, finds the end of the block header there; nothing
// when it refuses the header or the data ends inside it.
std::optional<std::uint64_t> zlib_header_end(const std::string& data, std::uint64_t bit) {
    z_stream z{};
    // Negative window bits select raw deflate, without a zlib header or check value, so decoding
    // can begin at a block in mid-stream.
    inflateInit2(&z, -15);
    const std::size_t byte = bit / 8;
    z.next_in = const_cast<Bytef*>(bytes_of(data) + byte);
    z.avail_in = static_cast<uInt>(data.size() - byte);
    // inflate takes input in whole bytes, so what is left of a split first byte goes in through
    // inflatePrime and the input moves on by one. For bit 13 that is byte 1 shifted right by 5,
    // with 3 bits primed.
    if (bit % 8) {
        inflatePrime(&z, static_cast<int>(8 - bit % 8), bytes_of(data)[byte] >> (bit % 8));
        ++z.next_in;
        --z.avail_in;
    }
    unsigned char out;
    // inflate rejects a null next_out, so it gets a real address; zero room keeps it from writing
    // there.
    z.next_out = &out;
    z.avail_out = 0;
    const int result = inflate(&z, Z_TREES);
    std::optional<std::uint64_t> end;
    // The result alone can't tell a finished header from one cut short, but 256 in data_type is
    // set only right after a header. The low three bits count unused bits of the last byte taken:
    // 2 bytes taken with 3 bits unused give 16 - 3 = 13.
    if ((result == Z_OK || result == Z_BUF_ERROR) && (z.data_type & 256))
        end = 8 * static_cast<std::uint64_t>(z.next_in - bytes_of(data)) - (z.data_type & 7);
    inflateEnd(&z);
    return end;
}

// The bit at which each block of a raw deflate stream starts, as zlib finds them.
std::vector<std::uint64_t> block_starts(const std::string& data) {
    // Z_BLOCK stops after a block, not before the first one of a raw stream, so bit 0 is entered
    // by hand.
    std::vector<std::uint64_t> starts{0};
    z_stream z{};
    inflateInit2(&z, -15);
    std::string out(1 << 20, '\0');
    z.next_in = const_cast<Bytef*>(bytes_of(data));
    z.avail_in = static_cast<uInt>(data.size());
    for (;;) {
        // Output is overwritten on each call; matches still resolve because inflate keeps its own
        // window. A stop on a full buffer leaves 128 clear and adds no start.
        z.next_out = reinterpret_cast<Bytef*>(&out[0]);
        z.avail_out = static_cast<uInt>(out.size());
        const int result = inflate(&z, Z_BLOCK);
        if (result != Z_OK) break;
        if ((z.data_type & 128) && !(z.data_type & 64))
            starts.push_back(8 * static_cast<std::uint64_t>(z.next_in - bytes_of(data)) - (z.data_type & 7));
        if ((z.data_type & 128) && (z.data_type & 64)) break;
    }
    inflateEnd(&z);
    return starts;
}

// `complete` is the answer expected of complete_dynamic_header, not of zlib, which also takes a
// lone one-bit code or no distance codes at all.
struct HeaderRow {
    std::string what;
    std::vector<unsigned> literal_lengths, distance_lengths;
    bool complete;
};

TEST(CompleteDynamicHeader, TakesCompleteCodesOnly) {
    // A code of n bits fills 1/2^n of the code space, and a complete set fills it exactly.
    // two_bits fills 1/4 + 1/4, over asks for 3/2, and no_end is full but leaves symbol 256
    // without a code.
    std::vector<unsigned> one_literal(257, 0), two_bits(257, 0), no_end(257, 0), over(257, 0);
    one_literal[256] = 1;
    two_bits['a'] = two_bits[256] = 2;
    no_end['a'] = no_end['b'] = 1;
    over['a'] = over['b'] = over[256] = 1;
    std::vector<unsigned> pair(257, 0);
    pair['a'] = pair[256] = 1;
    // Still complete, with 225 codes of eight bits and 62 of nine (450/512 + 62/512), so only the
    // count of 287 is left to refuse.
    std::vector<unsigned> too_many = deflate_builder::full_literal_lengths();
    too_many.push_back(9);
    too_many[0] = 9;
    const HeaderRow rows[] = {
        {"every symbol coded", deflate_builder::full_literal_lengths(), deflate_builder::full_distance_lengths(), true},
        {"two one-bit literal codes, two distance codes", pair, {1, 1}, true},
        {"a lone one-bit literal code", one_literal, {1, 1}, false},
        {"a lone one-bit distance code", pair, {1}, false},
        {"no distance codes", pair, {0}, false},
        {"incomplete literal code", two_bits, {1, 1}, false},
        {"over-subscribed literal code", over, {1, 1}, false},
        {"over-subscribed distance code", pair, {1, 1, 1}, false},
        {"no end-of-block code", no_end, {1, 1}, false},
        {"287 literal/length codes", too_many, deflate_builder::full_distance_lengths(), false},
        {"31 distance codes", pair, std::vector<unsigned>(31, 5), false},
    };
    for (const HeaderRow& row : rows) {
        // Offset 3 makes the header start inside a byte.
        for (unsigned offset : {0u, 3u}) {
            BitWriter w;
            w.bits(0, offset);
            inflate_cases::dynamic_header(w, false, row.literal_lengths, row.distance_lengths);
            // The zeros keep a refusal from being due to data that ends with the header.
            const std::string data = w.str() + std::string(8, '\0');
            std::uint64_t end = 0;
            EXPECT_EQ(complete_dynamic_header(bytes_of(data), data.size(), offset, &end), row.complete)
                << row.what << " at bit " << offset;
            if (row.complete) {
                EXPECT_EQ(std::optional<std::uint64_t>(end), zlib_header_end(data, offset)) << row.what;
            }
        }
    }
}

TEST(CompleteDynamicHeader, RefusesBadRepeatsAndShortHeaders) {
    // Code-length code: 16, 17, 18 and 0 two bits each, the rest unused.
    const auto header = [](const std::vector<std::pair<unsigned, unsigned>>& symbols) {
        BitWriter w;
        w.bits(0, 1);
        w.bits(2, 2);
        w.bits(0, 5);  // 257 literal/length codes
        w.bits(0, 5);  // 1 distance code
        w.bits(0, 4);  // four code-length lengths: for 16, 17, 18, 0
        for (int i = 0; i < 4; ++i) w.bits(2, 3);
        for (const auto& [symbol, extra] : symbols) {
            const unsigned code = symbol == 16 ? 0 : symbol == 17 ? 1 : symbol == 18 ? 2 : 3;
            w.codeword(code, 2);
            if (symbol == 16) w.bits(extra, 2);
            if (symbol == 17) w.bits(extra, 3);
            if (symbol == 18) w.bits(extra, 7);
        }
        return w.str() + std::string(8, '\0');
    };
    std::uint64_t end;
    const std::string repeat_first = header({{16, 0}});
    EXPECT_FALSE(complete_dynamic_header(bytes_of(repeat_first), repeat_first.size(), 0, &end));
    EXPECT_FALSE(zlib_header_end(repeat_first, 0));
    // 138 + 120 zeros: one past the 258 lengths.
    const std::string past_end = header({{18, 127}, {18, 109}});
    EXPECT_FALSE(complete_dynamic_header(bytes_of(past_end), past_end.size(), 0, &end));
    EXPECT_FALSE(zlib_header_end(past_end, 0));

    BitWriter w;
    inflate_cases::dynamic_header(w, false, deflate_builder::full_literal_lengths(), deflate_builder::full_distance_lengths());
    const std::string whole = w.str();
    ASSERT_TRUE(complete_dynamic_header(bytes_of(whole), whole.size(), 0, &end));
    // No padding here: 12 bytes hold 96 bits, too few for a header ending at bit 100. The calls
    // write to the same `end` that the expected side reads, so a refused call has to leave it as
    // it was.
    for (std::size_t size = 0; size < whole.size(); ++size)
        EXPECT_EQ(complete_dynamic_header(bytes_of(whole), size, 0, &end), 8 * size >= end) << size << " bytes";
}

// Every header zlib's compressor writes is complete; and under mutation a header is taken only
// where zlib reads it to the same bit.
TEST(CompleteDynamicHeader, AgreesWithZlib) {
    std::mt19937 random(7);
    std::size_t taken = 0;
    for (int level : {1, 6, 9}) {
        const std::string stream = inflate_cases::compress(testsupport::log_lines(200000, level), level);
        // Drops the two-byte zlib header and the four-byte check value.
        const std::string data = stream.substr(2, stream.size() - 6);
        for (std::uint64_t start : block_starts(data)) {
            // Two bytes are joined because the three header bits can straddle a byte. Bit 0 is the
            // last-block flag and bits 1-2 the type, so type 2 shows as 4 under the mask 6.
            const unsigned head = (bytes_of(data)[start / 8] | bytes_of(data)[start / 8 + 1] << 8) >> (start % 8);
            if ((head & 6) != 4) continue;  // not a block with codes of its own
            std::uint64_t end, damaged_end;
            ASSERT_TRUE(complete_dynamic_header(bytes_of(data), data.size(), start, &end)) << "level " << level;
            ASSERT_EQ(std::optional<std::uint64_t>(end), zlib_header_end(data, start));
            for (int i = 0; i < 200; ++i) {
                std::string damaged = data;
                // Each round flips one bit of a fresh copy, between the header's first bit and its
                // last.
                const std::uint64_t bit = start + random() % (end - start);
                damaged[bit / 8] = static_cast<char>(damaged[bit / 8] ^ (1 << (bit % 8)));
                // A refusal is never an error here; only an accepted header has to match zlib.
                if (!complete_dynamic_header(bytes_of(damaged), damaged.size(), start, &damaged_end)) continue;
                ++taken;
                ASSERT_EQ(std::optional<std::uint64_t>(damaged_end), zlib_header_end(damaged, start)) << "bit " << bit;
            }
        }
    }
    // Without an accepted damaged header, the comparison above would have checked nothing.
    EXPECT_GT(taken, 0u);
}

}  // namespace
