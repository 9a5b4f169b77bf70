// inflate_cases.h - zlib streams, well-formed and damaged, for comparing an inflater with
// zlib's uncompress. Some are refused by zlib but accepted by more lenient inflaters; their
// check value is computed over what a lenient inflater produces, so only the structure differs.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <string>
#include <vector>

#include "data.h"

namespace inflate_cases {

// Builds a table of zlib streams, each with the output room an inflater is to be given. Most
// damaged streams are written bit by bit: BitWriter gathers the bits, Codes assigns Huffman
// codewords, the block helpers write through both, and zlib_wrap adds the header and check value.
// The others come from zlib itself, some with bytes changed afterwards. A row holds no expected
// result, so whoever uses the table must get one from a reference inflater run on the same stream
// and room.
struct Row {
    std::string what;
    std::string stream;
    // Output bytes offered to the inflater, chosen apart from the stream: it may be less than,
    // equal to or more than what the stream holds.
    std::size_t room;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of Row;
// without it a failing row would be shown as raw bytes.
inline void PrintTo(const Row& row, std::ostream* os) { *os << row.what; }

// DEFLATE bits: fields least significant bit first, Huffman codewords most significant first.
class BitWriter {
public:
    // bits(2, 2) appends 0 and then 1. The count may not exceed 32, the width of the value.
    void bits(std::uint32_t value, unsigned count) {
        for (unsigned i = 0; i < count; ++i) bits_.push_back((value >> i) & 1);
    }
    // codeword(2, 2) appends 1 and then 0, the reverse of what bits does with the same arguments.
    // A length of 0 appends nothing.
    void codeword(std::uint32_t code, unsigned length) {
        for (unsigned i = length; i-- > 0;) bits_.push_back((code >> i) & 1);
    }
    // Adds nothing when the bits already end on a byte boundary.
    void align() {
        while (bits_.size() % 8) bits_.push_back(0);
    }
    void bytes(const std::string& s) {
        align();
        for (unsigned char c : s) bits(c, 8);
    }
    // Bit i lands in byte i / 8 at position i % 8. The size is rounded up, so 10 bits give 2 bytes
    // and the 6 unused high bits stay zero.
    std::string str() const {
        std::string out((bits_.size() + 7) / 8, '\0');
        for (std::size_t i = 0; i < bits_.size(); ++i) out[i / 8] = static_cast<char>(out[i / 8] | (bits_[i] << (i % 8)));
        return out;
    }

private:
    std::vector<int> bits_;
};

// Canonical codewords for a set of lengths.
struct Codes {
    // Indexed by symbol. A symbol of length 0 keeps code 0, which is not a codeword, so look at
    // the length first.
    std::vector<std::uint32_t> code;
    std::vector<unsigned> length;
    // Members are initialized in declaration order, so code takes its size before lengths is moved
    // from; declaring length first would break that. Lengths 1, 2, 2 give next[1] = 0 and next[2]
    // = (0 + 1) << 1 = 2, hence codewords 0, 10 and 11. Incomplete and over-subscribed sets are
    // not rejected.
    explicit Codes(std::vector<unsigned> lengths) : code(lengths.size()), length(std::move(lengths)) {
        // Indexed by length, so lengths must be at most 15, DEFLATE's own limit.
        unsigned count[16] = {};
        for (unsigned l : length) ++count[l];
        // Symbols without a code must not count, or they would push up the first codeword of
        // length 1.
        count[0] = 0;
        std::uint32_t next[16] = {}, c = 0;
        for (int l = 1; l < 16; ++l) next[l] = c = (c + count[l - 1]) << 1;
        for (std::size_t s = 0; s < length.size(); ++s)
            if (length[s]) code[s] = next[length[s]]++;
    }
    void put(BitWriter& w, unsigned symbol) const { w.codeword(code[symbol], length[symbol]); }
};

// 'a' (97) becomes 0x91 in 8 bits, 257 becomes 1 in 7 bits and 286 becomes 0xC6 in 8 bits. The
// fixed code has codewords for 286 and 287 though neither is a valid length, which lets rows()
// send one.
inline void fixed_literal(BitWriter& w, unsigned symbol) {
    if (symbol < 144) w.codeword(0x30 + symbol, 8);
    else if (symbol < 256) w.codeword(0x190 + symbol - 144, 9);
    else if (symbol < 280) w.codeword(symbol - 256, 7);
    else w.codeword(0xC0 + symbol - 280, 8);
}

// The length field has 16 bits, so data may hold at most 65535 bytes.
inline void stored_block(BitWriter& w, const std::string& data, bool last) {
    w.bits(last, 1);
    w.bits(0, 2);
    w.align();
    w.bits(static_cast<std::uint32_t>(data.size()), 16);
    // The complement of the length, cut to 16 bits: 4 bytes give 0x0004 and then 0xFFFB.
    w.bits(static_cast<std::uint32_t>(~data.size() & 0xFFFF), 16);
    w.bytes(data);
}

// A dynamic block header: every code length is sent as itself through a fixed, complete
// code-length code (symbols 0-12 four bits, 13-18 five bits).
inline void dynamic_header(BitWriter& w, bool last, const std::vector<unsigned>& literal_lengths,
                           const std::vector<unsigned>& distance_lengths) {
    // The sequence in which DEFLATE sends the lengths of the code-length code; the decoder assumes
    // it, so it cannot be rearranged.
    static const unsigned order[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};
    std::vector<unsigned> code_lengths(19);
    // Thirteen codes of 4 bits and six of 5 fill the code space exactly: 13/16 + 6/32 = 1.
    for (unsigned s = 0; s < 19; ++s) code_lengths[s] = s < 13 ? 4 : 5;
    Codes pre(code_lengths);
    w.bits(last, 1);
    w.bits(2, 2);
    // The field holds the count less 257, so at least 257 lengths are needed. Its 5 bits reach
    // 288, which leaves space for the refused count of 287.
    w.bits(static_cast<std::uint32_t>(literal_lengths.size() - 257), 5);
    w.bits(static_cast<std::uint32_t>(distance_lengths.size() - 1), 5);
    w.bits(19 - 4, 4);
    for (unsigned s : order) w.bits(code_lengths[s], 3);
    // Lengths are at most 15, so the repeat symbols 16 to 18 are not produced here.
    for (unsigned l : literal_lengths) pre.put(w, l);
    for (unsigned l : distance_lengths) pre.put(w, l);
}

// The check value is taken over checked_over, not over what the DEFLATE data really yields, so the
// caller must work out the output a lenient inflater would give.
inline std::string zlib_wrap(const std::string& deflate, const std::string& checked_over) {
    uLong adler = adler32(1, reinterpret_cast<const Bytef*>(checked_over.data()), static_cast<uInt>(checked_over.size()));
    std::string s = "\x78\x9C" + deflate;
    // The check value goes most significant byte first, as zlib stores it.
    for (int shift = 24; shift >= 0; shift -= 8) s.push_back(static_cast<char>((adler >> shift) & 0xFF));
    return s;
}

inline std::string compress(const std::string& data, int level) {
    // The worst-case size, so that compress2 has enough room; it then puts the real size in the
    // same variable.
    uLongf size = compressBound(static_cast<uLong>(data.size()));
    std::string out(size, '\0');
    compress2(reinterpret_cast<Bytef*>(&out[0]), &size, reinterpret_cast<const Bytef*>(data.data()),
              static_cast<uLong>(data.size()), level);
    out.resize(size);
    return out;
}

inline std::string with_dictionary(const std::string& data) {
    z_stream z{};
    deflateInit(&z, 6);
    // Must come after deflateInit and before the first deflate call, so that the header announces
    // the dictionary.
    deflateSetDictionary(&z, reinterpret_cast<const Bytef*>("dictionary"), 10);
    std::string out(data.size() + 100, '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z.avail_in = static_cast<uInt>(data.size());
    z.next_out = reinterpret_cast<Bytef*>(&out[0]);
    z.avail_out = static_cast<uInt>(out.size());
    deflate(&z, Z_FINISH);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

// i * 7 alone repeats every 256 bytes; the shifted term changes every 512, so byte 0 is 0 and byte
// 512 is 1.
inline std::string pattern(std::size_t n) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 7) ^ (i >> 9));
    return s;
}

// Literal 'a', then litlen symbol 257 (length 3) with the distance bits given, then end-of-block,
// in one dynamic block whose distance code has the lengths given.
inline std::string one_match(const std::vector<unsigned>& distance_lengths, std::uint32_t distance_bits,
                             unsigned distance_bit_count) {
    std::vector<unsigned> lit(258, 0);
    lit['a'] = 1;
    lit[256] = 2;
    lit[257] = 2;
    Codes l(lit);
    BitWriter w;
    dynamic_header(w, true, lit, distance_lengths);
    l.put(w, 'a');
    l.put(w, 257);
    // Written raw and not through Codes, so that a row can send a codeword its lengths do not
    // assign.
    w.codeword(distance_bits, distance_bit_count);
    l.put(w, 256);
    // Distance symbol 0 means distance 1, so the match copies 'a' three times after the literal.
    return zlib_wrap(w.str(), "aaaa");
}

inline std::vector<Row> rows() {
    std::vector<Row> r;
    const std::string body = testsupport::text(20000, "row");
    const std::string deflated = compress(body, 6);
    r.push_back({"valid, room exactly the output", deflated, body.size()});
    r.push_back({"valid, room larger: fewer bytes than unpacked_size", deflated, body.size() + 1000});
    r.push_back({"valid, room one byte short: more bytes than unpacked_size", deflated, body.size() - 1});
    r.push_back({"valid, room 1", deflated, 1});
    r.push_back({"level 0 (stored blocks)", compress(body, 0), body.size()});
    r.push_back({"level 1", compress(pattern(300000), 1), 300000});
    r.push_back({"level 9, short (fixed block)", compress("hello, hello, hello", 9), 19});
    r.push_back({"empty contents", compress("", 6), 1});
    // The cuts fall before and inside the 2-byte header, just after it and one byte beyond, in the
    // middle, one byte before the 4-byte check value, right before that value and inside it.
    for (std::size_t cut : {std::size_t{0}, std::size_t{1}, std::size_t{2}, std::size_t{3}, deflated.size() / 2,
                            deflated.size() - 5, deflated.size() - 4, deflated.size() - 1})
        r.push_back({"truncated to " + std::to_string(cut) + " bytes", deflated.substr(0, cut), body.size()});
    r.push_back({"bytes after the end of the stream", deflated + "trailing bytes", body.size()});
    r.push_back({"a second stream after the first", deflated + deflated, 2 * body.size()});
    std::string bad = deflated;
    bad.back() = static_cast<char>(bad.back() ^ 1);
    r.push_back({"wrong Adler-32", bad, body.size()});
    r.push_back({"preset dictionary", with_dictionary(body), body.size()});
    // The explicit length is needed because the bytes include zeros, which would end a C string.
    r.push_back({"dictionary flag on a short header", std::string("\x78\xBB\x00\x00\x00\x01\x03\x00\x00\x00\x00\x01", 12), 100});
    r.push_back({"not zlib at all", "not zlib at all", 100});
    r.push_back({"gzip header", std::string("\x1F\x8B\x08\x00\x00\x00\x00\x00\x00\x03", 10) + deflated.substr(2), body.size()});
    std::string header = deflated;
    // Header bytes read as a big-endian number must be a multiple of 31; adding 1 breaks just
    // that.
    header[1] = static_cast<char>(header[1] + 1);
    r.push_back({"header check off by one", header, body.size()});
    // 0x7785 is 31 * 987, so the header check still holds and the method is what differs.
    r.push_back({"method 7", "\x77\x85" + deflated.substr(2), body.size()});
    r.push_back({"window of 64 KiB (CINFO 8)", "\x88\x98" + deflated.substr(2), body.size()});

    {  // The header declares a window of 256 bytes (CINFO 0); a match then reaches 300 bytes back.
        const std::string first = pattern(300);
        BitWriter w;
        stored_block(w, first, false);
        w.bits(1, 1);
        w.bits(1, 2);
        fixed_literal(w, 257);  // length 3
        w.codeword(16, 5);      // distances 257 to 384
        w.bits(300 - 257, 7);
        fixed_literal(w, 256);
        std::string s = zlib_wrap(w.str(), first + first.substr(0, 3));
        // Replaced after wrapping, since zlib_wrap writes a 32 KiB window. 0x081D is 31 * 67, and
        // the check value does not cover the header.
        s[0] = '\x08';
        s[1] = '\x1D';
        r.push_back({"window of 256 bytes (CINFO 0), a match 300 bytes back", s, 400});
    }
    {  // Block type 3.
        BitWriter w;
        w.bits(1, 1);
        w.bits(3, 2);
        r.push_back({"block type 3", zlib_wrap(w.str(), ""), 10});
    }
    {  // Stored block whose NLEN is not the complement of LEN.
        std::string s = zlib_wrap([] { BitWriter w; stored_block(w, "abcd", true); return w.str(); }(), "abcd");
        // Two header bytes, one byte with the block's first bits and two of LEN come first, so
        // index 5 is the low byte of NLEN.
        s[5] = static_cast<char>(s[5] ^ 1);
        r.push_back({"stored block LEN and NLEN disagree", s, 10});
    }
    {  // A match reaching before the first byte.
        BitWriter w;
        w.bits(1, 1);
        w.bits(1, 2);
        fixed_literal(w, 'a');
        fixed_literal(w, 257);
        w.codeword(1, 5);  // distance 2
        fixed_literal(w, 256);
        r.push_back({"distance too far back", zlib_wrap(w.str(), "aaaa"), 10});
    }
    // Longer than 24577, the smallest distance of code 29, so that a lenient reading of code 30
    // stays within the output, and short enough for one stored block.
    const std::string far = pattern(33000);
    {  // Fixed block, distance code 30: zlib refuses it, a lenient inflater reads it as code 29.
        BitWriter w;
        stored_block(w, far, false);
        w.bits(1, 1);
        w.bits(1, 2);
        fixed_literal(w, 257);
        w.codeword(30, 5);
        w.bits(0, 13);
        fixed_literal(w, 256);
        r.push_back({"fixed block, distance code 30", zlib_wrap(w.str(), far + far.substr(far.size() - 24577, 3)), 40000});
    }
    {  // Fixed block, length code 286: zlib refuses it, a lenient inflater reads it as 258.
        BitWriter w;
        stored_block(w, far, false);
        w.bits(1, 1);
        w.bits(1, 2);
        fixed_literal(w, 286);
        // Distance 1, so a length of 258 repeats the last byte of far, which is what the check
        // value is computed over.
        w.codeword(0, 5);
        fixed_literal(w, 256);
        r.push_back({"fixed block, length code 286", zlib_wrap(w.str(), far + std::string(258, far.back())), 40000});
    }
    {  // 287 literal/length code lengths, more than the 286 zlib allows.
        std::vector<unsigned> lit(287, 0);
        lit['a'] = 1;
        lit[256] = 1;
        Codes l(lit);
        BitWriter w;
        dynamic_header(w, true, lit, {1});
        l.put(w, 'a');
        l.put(w, 256);
        r.push_back({"287 literal/length codes", zlib_wrap(w.str(), "a"), 10});
    }
    {  // 31 distance code lengths, more than the 30 zlib allows.
        std::vector<unsigned> lit(257, 0);
        lit['a'] = 1;
        lit[256] = 1;
        Codes l(lit);
        BitWriter w;
        // No match is sent, so the unused distance code does no harm and the count of 31 is what
        // is tested.
        dynamic_header(w, true, lit, std::vector<unsigned>(31, 0));
        l.put(w, 'a');
        l.put(w, 256);
        r.push_back({"31 distance codes", zlib_wrap(w.str(), "a"), 10});
    }
    r.push_back({"empty distance code, used", one_match({0}, 0, 1), 10});
    r.push_back({"single one-bit distance code, codeword 0", one_match({1}, 0, 1), 10});
    r.push_back({"single one-bit distance code, codeword 1", one_match({1}, 1, 1), 10});
    r.push_back({"single two-bit distance code", one_match({2}, 0, 2), 10});
    r.push_back({"over-subscribed distance code", one_match({1, 1, 1}, 0, 1), 10});
    {  // No code for end-of-block.
        std::vector<unsigned> lit(257, 0);
        lit['a'] = 1;
        lit['b'] = 1;
        Codes l(lit);
        BitWriter w;
        dynamic_header(w, true, lit, {1});
        // With no symbol to end the block, decoding runs on into the padding and the check value.
        for (int i = 0; i < 40; ++i) l.put(w, 'a');
        r.push_back({"no end-of-block code", zlib_wrap(w.str(), std::string(40, 'a')), 100});
    }
    {  // A repeat of the previous length as the very first code length.
        BitWriter w;
        w.bits(1, 1);
        w.bits(2, 2);
        w.bits(0, 5);
        w.bits(0, 5);
        w.bits(19 - 4, 4);
        for (int i = 0; i < 19; ++i) w.bits(i < 3 ? 2 : i == 3 ? 2 : 0, 3);  // 16, 17, 18 and 0: two bits each
        w.codeword(0, 2);  // 16 first
        w.bits(0, 2);
        r.push_back({"repeat before the first code length", zlib_wrap(w.str(), ""), 10});
    }
    return r;
}

}  // namespace inflate_cases
