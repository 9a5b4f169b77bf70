// inflate_mutations.h - streams for comparing an inflater with zlib's uncompress where ISA-L
// and zlib part: built rows that reach each rule after a block ISA-L would inflate, bases for
// mutation, the mutations, and check values recomputed over what a lenient inflater makes.
// TOLVANE_TEST_ISAL (with ISA-L linked) makes ISA-L the lenient inflater; else it is zlib.
#pragma once

#include <zlib.h>

#include <algorithm>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "data.h"
#include "deflate_builder.h"
#include "inflate_cases.h"
#ifdef TOLVANE_TEST_ISAL
#include <isa-l/igzip_lib.h>
#endif

namespace inflate_mutations {

using deflate_builder::Builder;
using inflate_cases::Row;

inline const unsigned char* bytes_of(const std::string& s) { return reinterpret_cast<const unsigned char*>(s.data()); }

// An inflater's verdict on a stream: success or failure and, on success, the bytes.
struct Verdict {
    bool ok = false;
    std::string bytes;
};

inline Verdict by_uncompress(const std::string& stream, std::size_t room) {
    Verdict v;
    v.bytes.assign(room, '\0');
    uLongf length = static_cast<uLongf>(room);
    v.ok = uncompress(reinterpret_cast<Bytef*>(&v.bytes[0]), &length, bytes_of(stream),
                      static_cast<uLong>(stream.size())) == Z_OK;
    v.bytes.resize(v.ok ? length : 0);
    return v;
}

// Sixteen thousand literals first: ISA-L takes a first block, and the block after it too.
inline Builder after_a_large_block() {
    Builder b;
    b.dynamic(false).literals(testsupport::text(16000, "first")).end_block();
    return b;
}

inline std::vector<Row> guard_rows() {
    std::vector<Row> r;
    const auto add = [&](const std::string& what, const Builder& b, long room_offset = 0) {
        r.push_back({what, b.stream(), static_cast<std::size_t>(static_cast<long>(b.made().size()) + room_offset)});
    };
    {
        std::vector<unsigned> lit(257, 0);  // 'a' and end-of-block in two bits each: half the codewords unused
        lit['a'] = lit[256] = 2;
        Builder b = after_a_large_block();
        add("incomplete literal code, only its codewords used", b.dynamic(true, lit, {1, 1}).literals("aaa").end_block());
    }
    {
        std::vector<unsigned> lit(258, 0);
        lit['a'] = 1;
        lit[256] = lit[257] = 2;
        Builder b = after_a_large_block();
        add("a lone two-bit distance code, used", b.dynamic(true, lit, {2}).literals("a").match(3, 1).end_block());
        Builder c = after_a_large_block();
        add("a lone one-bit distance code, codeword 0", c.dynamic(true, lit, {1}).literals("a").match(3, 1).end_block());
        Builder d = after_a_large_block();
        d.dynamic(true, lit, {1}).literals("a").symbol(257).raw(1, 1).end_block();
        add("a lone one-bit distance code, codeword 1", d);
        Builder e = after_a_large_block();
        add("no distance codes, none used", e.dynamic(true, lit, {0}).literals("aa").end_block());
        Builder f = after_a_large_block();
        f.dynamic(true, lit, {0}).literals("a").symbol(257).raw(0, 1).end_block();
        add("no distance codes, a match", f);
        Builder g = after_a_large_block();
        add("over-subscribed distance code", g.dynamic(true, lit, {1, 1, 1}).literals("a").match(3, 1).end_block());
    }
    {
        // Lengths 0 for 0-96, 1 for 'a', 0 for 98-255 (18: eleven zeros and more), then as given.
        const std::vector<std::pair<unsigned, unsigned>> up_to_255 = {{18, 86}, {1, 0}, {18, 127}, {18, 9}};
        std::vector<unsigned> lit(257, 0), pre(19, 0);
        lit['a'] = lit[256] = 1;
        pre[0] = pre[1] = 2;
        pre[18] = 3;  // five eighths of the code space
        std::vector<std::pair<unsigned, unsigned>> sent = up_to_255;
        sent.push_back({1, 0});  // 256
        sent.push_back({1, 0});  // distance 0
        Builder b = after_a_large_block();
        add("incomplete code-length code", b.dynamic_as_sent(true, pre, sent, lit, {1}).literals("a").end_block());

        std::vector<unsigned> lit2(258, 0), pre2(19, 0);
        lit2['a'] = 1;
        lit2[256] = lit2[257] = 2;
        pre2[0] = pre2[1] = pre2[2] = 2;
        pre2[16] = pre2[18] = 3;
        sent = up_to_255;
        sent.push_back({2, 0});   // 256
        sent.push_back({16, 2});  // five more of 2: 257 and the four distance codes
        Builder c = after_a_large_block();
        add("a repeat across the literal and distance lengths",
            c.dynamic_as_sent(true, pre2, sent, lit2, {2, 2, 2, 2}).literals("a").match(3, 1).match(3, 3).end_block());
    }
    {
        std::vector<unsigned> lit(286, 0);  // lengths 1 to 14 for 'a' to 'n', 15 for 256 and 257
        std::string letters;
        for (unsigned i = 0; i < 14; ++i) {
            lit['a' + i] = i + 1;
            letters.push_back(static_cast<char>('a' + i));
        }
        lit[256] = lit[257] = 15;
        Builder b = after_a_large_block();
        add("codes fifteen bits long", b.dynamic(true, lit).literals(letters + letters).match(3, 14).match(3, 1).end_block());
    }
    {
        std::vector<unsigned> lit = deflate_builder::full_literal_lengths();
        lit.push_back(9);  // 287 lengths
        lit[0] = 9;
        Builder b = after_a_large_block();
        add("287 literal/length codes", b.dynamic(true, lit).literals("x").end_block());
    }
    for (unsigned made : {20000u, 40000u}) {
        for (unsigned back : {made, made + 1, 32768u}) {
            if (back > 32768) continue;
            Builder b;
            b.dynamic(false).literals(testsupport::text(made, "window")).end_block();
            b.dynamic(true).literals("z").match(258, back).match(258, back, true).end_block();
            add("a match " + std::to_string(back) + " back after " + std::to_string(made) + " bytes", b);
        }
    }
    {
        Builder b;
        b.dynamic(false).literals(testsupport::text(20000, "window")).end_block();
        b.dynamic(true).literals("z").match(3, 20002).end_block();
        add("a match one byte too far back", b);
    }
    {
        Builder b;
        b.stored(testsupport::noise(40000 - 65535 / 2, 3), false).stored(testsupport::noise(65535 / 2, 4), false);
        b.dynamic(true).literals(testsupport::text(9000, "after")).match(258, 32768).end_block();
        add("a match 32768 back into stored blocks", b);
    }
    {
        Builder b = after_a_large_block();
        for (int i = 0; i < 300; ++i) b.dynamic(false).literals(std::string(1, static_cast<char>('a' + i % 26))).end_block();
        b.dynamic(false).literals(testsupport::text(9000, "large again")).end_block();
        b.fixed(false).literals("fixed").match(10, 3).end_block().dynamic(true).end_block();
        add("hundreds of one-byte blocks, a large one, a fixed one, an empty last one", b);
        add("the same, room one byte short", b, -1);
        add("the same, room one byte over", b, 1);
    }
    {
        Builder b = after_a_large_block();
        b.dynamic(false).literals(testsupport::text(12000, "exact")).end_block().fixed(false).end_block();
        b.stored("", false).dynamic(true).end_block();
        add("the room filled exactly, then empty blocks", b);
        add("the same, room one byte short", b, -1);
    }
    return r;
}

// What a lenient inflater makes of a zlib stream's deflate data, where it makes anything
// (ISA-L where the build has it: it takes incomplete codes; else zlib), and where that data ends.
struct Lenient {
    std::string bytes;
    std::size_t end = 0;
};

inline std::optional<Lenient> lenient(const std::string& stream, std::size_t most) {
    if (stream.size() < 2) return std::nullopt;
    Lenient l;
    l.bytes.assign(most, '\0');
#ifdef TOLVANE_TEST_ISAL
    static inflate_state s;
    isal_inflate_init(&s);
    s.crc_flag = ISAL_DEFLATE;
    s.next_in = const_cast<std::uint8_t*>(bytes_of(stream) + 2);
    s.avail_in = static_cast<std::uint32_t>(stream.size() - 2);
    s.next_out = reinterpret_cast<std::uint8_t*>(&l.bytes[0]);
    s.avail_out = static_cast<std::uint32_t>(most);
    if (isal_inflate(&s) == ISAL_DECOMP_OK && s.block_state == ISAL_BLOCK_FINISH) {
        l.bytes.resize(s.total_out);
        l.end = stream.size() - s.avail_in - static_cast<std::size_t>(s.read_in_length / 8);
        return l;
    }
#endif
    z_stream z{};
    inflateInit2(&z, -15);
    z.next_in = const_cast<Bytef*>(bytes_of(stream) + 2);
    z.avail_in = static_cast<uInt>(stream.size() - 2);
    z.next_out = reinterpret_cast<Bytef*>(&l.bytes[0]);
    z.avail_out = static_cast<uInt>(most);
    const bool ended = inflate(&z, Z_FINISH) == Z_STREAM_END;
    l.bytes.resize(z.total_out);
    l.end = stream.size() - z.avail_in;
    inflateEnd(&z);
    if (!ended) return std::nullopt;
    return l;
}

// `data` deflated by zlib at level 6 with `strategy`, the current block ended every `every`
// bytes with `flush` (Z_BLOCK: blocks start anywhere in a byte; Z_FULL_FLUSH: an empty stored
// block after each).
inline std::string deflated(const std::string& data, int strategy, std::size_t every, int flush) {
    z_stream z{};
    deflateInit2(&z, 6, Z_DEFLATED, 15, 8, strategy);
    std::string out(compressBound(static_cast<uLong>(data.size())) + data.size() / 64 + 64, '\0');
    z.next_out = reinterpret_cast<Bytef*>(&out[0]);
    z.avail_out = static_cast<uInt>(out.size());
    for (std::size_t at = 0;; at += every) {
        const std::size_t size = std::min(every, data.size() - at);
        z.next_in = const_cast<Bytef*>(bytes_of(data) + at);
        z.avail_in = static_cast<uInt>(size);
        const bool last = at + size == data.size();
        deflate(&z, last ? Z_FINISH : flush);
        if (last) break;
    }
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

// Streams from zlib's compressor at every level and strategy, some with blocks ended early.
inline std::vector<Row> compressor_bases() {
    std::vector<Row> bases;
    const std::string log = testsupport::log_lines(30000, 5), text = testsupport::text(20000, "m");
    const std::string mixed = testsupport::noise(3000, 9) + text.substr(0, 9000) + testsupport::noise(500, 2) + log;
    for (int level : {1, 6, 9}) {
        bases.push_back({"log, level " + std::to_string(level), inflate_cases::compress(log, level), log.size()});
        bases.push_back({"mixed, level " + std::to_string(level), inflate_cases::compress(mixed, level), mixed.size()});
    }
    for (int strategy : {Z_HUFFMAN_ONLY, Z_RLE, Z_FIXED})
        bases.push_back({"strategy " + std::to_string(strategy), deflated(text, strategy, text.size(), Z_NO_FLUSH), text.size()});
    bases.push_back({"log, a block every 1500 bytes", deflated(log, Z_DEFAULT_STRATEGY, 1500, Z_BLOCK), log.size()});
    bases.push_back({"log, flushed every 3000 bytes", deflated(log, Z_DEFAULT_STRATEGY, 3000, Z_FULL_FLUSH), log.size()});
    return bases;
}

// The streams mutations start from: the compressor's, and the built ones that take every path
// through the guard.
inline std::vector<Row> mutation_bases() {
    std::vector<Row> bases = compressor_bases();
    for (Row& row : guard_rows()) bases.push_back(std::move(row));
    return bases;
}

// One mutation of `stream`: bits flipped (often in its first bytes, where the headers of the
// first blocks are), a byte replaced, inserted or taken out, or the stream cut short.
inline std::string mutate(std::string stream, std::mt19937& random) {
    const auto at = [&](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(random); };
    switch (at(6)) {
        case 0:
        case 1:
            for (std::size_t flips = 1 + at(3); flips > 0; --flips) {
                const std::size_t bit = at(8 * stream.size());
                stream[bit / 8] = static_cast<char>(stream[bit / 8] ^ (1 << (bit % 8)));
            }
            break;
        case 2: {
            const std::size_t bit = 16 + at(std::min<std::size_t>(8 * stream.size() - 16, 4000));
            stream[bit / 8] = static_cast<char>(stream[bit / 8] ^ (1 << (bit % 8)));
            break;
        }
        case 3:
            stream[at(stream.size())] = static_cast<char>(at(256));
            break;
        case 4:
            if (at(2)) {
                stream.insert(at(stream.size()), 1, static_cast<char>(at(256)));
            } else {
                stream.erase(at(stream.size()), 1);
            }
            break;
        default:
            stream.resize(at(stream.size()));
            break;
    }
    return stream;
}

// A mutated stream with its check value made to match what a lenient inflater makes of it, so
// that only its structure can refuse it; the room then that output's size or one byte either
// side of it.
inline std::pair<std::string, std::size_t> recomputed(const std::string& stream, std::size_t room, std::mt19937& random) {
    const std::optional<Lenient> made = lenient(stream, 2 * room + 1024);
    if (!made) return {stream, room};
    const std::string deflate = stream.substr(2, made->end - 2);
    const long size = static_cast<long>(made->bytes.size()) + static_cast<long>(random() % 3) - 1;
    return {stream.substr(0, 2) + inflate_cases::zlib_wrap(deflate, made->bytes).substr(2),
            static_cast<std::size_t>(std::max<long>(1, size))};
}

}  // namespace inflate_mutations
