// The inflaters of fast_inflate.h beside zlib's uncompress into the same room: the same
// success or failure, and on success the same bytes. Over the inflate cases, streams built to
// reach each rule where ISA-L and zlib part (incomplete and over-subscribed codes after a block
// ISA-L inflates, matches at the edge of the window, the room one byte either side), and a
// bounded run of mutated streams whose check values are recomputed, so that a mutation a
// lenient inflater accepts reaches the end. TOLVANE_INFLATE_MUTATIONS=N runs N of them.
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "data.h"
#include "deflate_builder.h"
#include "deflate_header.h"
#include "fast_inflate.h"
#include "inflate_cases.h"
#ifdef TOLVANE_TEST_ISAL
#include <isa-l/igzip_lib.h>
#endif

namespace {

using deflate_builder::Builder;
using inflate_cases::Row;

struct Verdict {
    bool ok = false;
    std::string bytes;
};

const unsigned char* bytes_of(const std::string& s) { return reinterpret_cast<const unsigned char*>(s.data()); }

Verdict by_uncompress(const std::string& stream, std::size_t room) {
    Verdict v;
    v.bytes.assign(room, '\0');
    uLongf length = static_cast<uLongf>(room);
    v.ok = uncompress(reinterpret_cast<Bytef*>(&v.bytes[0]), &length, bytes_of(stream),
                      static_cast<uLong>(stream.size())) == Z_OK;
    v.bytes.resize(v.ok ? length : 0);
    return v;
}

// Bytes after the room must stay as they were.
constexpr std::size_t guard = 64;

Verdict by_inflater(fast_inflate::Inflater& inflater, const std::string& stream, std::size_t room) {
    std::string buffer(room + guard, '\xA5');
    std::size_t length = room;
    Verdict v;
    v.ok = inflater.uncompress(bytes_of(stream), stream.size(), reinterpret_cast<unsigned char*>(&buffer[0]), &length);
    if (buffer.compare(room, guard, std::string(guard, '\xA5')) != 0) v.bytes = "<wrote past the room>";
    if (v.ok) v.bytes = buffer.substr(0, length);
    return v;
}

Verdict by_pieces(fast_inflate::StreamingInflater& inflater, const std::string& stream, std::size_t room) {
    std::size_t read = 0;
    Verdict v;
    bool past = false;
    const auto source = [&](unsigned char* buffer, std::size_t size) {
        if (size > stream.size() - read) return false;
        std::memcpy(buffer, stream.data() + read, size);
        read += size;
        return true;
    };
    const auto sink = [&](const unsigned char* data, std::size_t size) {
        past = past || size > room - v.bytes.size();
        v.bytes.append(reinterpret_cast<const char*>(data), size);
        return true;
    };
    v.ok = inflater.inflate(stream.size(), room, source, sink) == fast_inflate::StreamStatus::inflated;
    if (past) return {false, "<handed on more than the room>"};
    if (!v.ok) v.bytes.clear();
    return v;
}

std::string difference(const Verdict& expected, const Verdict& actual) {
    if (expected.ok != actual.ok)
        return std::string("uncompress ") + (expected.ok ? "succeeds" : "fails") + ", the inflater " +
               (actual.ok ? "succeeds" : "fails") + (actual.bytes.empty() ? "" : " " + actual.bytes);
    if (expected.bytes.size() != actual.bytes.size())
        return "uncompress makes " + std::to_string(expected.bytes.size()) + " bytes, the inflater " +
               std::to_string(actual.bytes.size());
    if (expected.bytes != actual.bytes) return "the bytes differ";
    return "";
}

// Every block through the guard, in pieces that hold only small blocks whole.
const fast_inflate::Limits seams{0, 0, 0};

struct Pieces {
    std::size_t input, output;
    fast_inflate::Limits limits;
};
// The first leave zlib alone; the others hold whole blocks, or cross seams everywhere.
const Pieces piece_sizes[] = {{1, 1, {}},         {16 << 10, 64 << 10, {}}, {20000, 70001, {}},
                              {256 << 10, 1 << 20, {}}, {700, 300, seams},    {3000, 5000, seams}};

struct Inflaters {
    fast_inflate::Inflater whole;
    fast_inflate::Inflater whole_seams{seams};
    std::vector<std::unique_ptr<fast_inflate::StreamingInflater>> pieces;
    Inflaters() {
        for (const Pieces& p : piece_sizes)
            pieces.emplace_back(new fast_inflate::StreamingInflater(p.input, p.output, p.limits));
    }

    // "" when every inflater gives uncompress's verdict on `stream` into `room` bytes; from
    // `first_pieces` on in the table of pieces.
    std::string compare(const std::string& stream, std::size_t room, std::size_t first_pieces = 0) {
        const Verdict expected = by_uncompress(stream, room);
        std::string d = difference(expected, by_inflater(whole, stream, room));
        if (!d.empty()) return "whole: " + d;
        d = difference(expected, by_inflater(whole_seams, stream, room));
        if (!d.empty()) return "whole, every block through the guard: " + d;
        for (std::size_t i = first_pieces; i < pieces.size(); ++i) {
            d = difference(expected, by_pieces(*pieces[i], stream, room));
            if (!d.empty())
                return "pieces of " + std::to_string(piece_sizes[i].input) + " and " +
                       std::to_string(piece_sizes[i].output) + ": " + d;
        }
        return "";
    }
};

Inflaters& inflaters() {
    static Inflaters shared;
    return shared;
}

// Ten thousand literals first: ISA-L takes a first block, and the block after it too.
Builder after_a_large_block() {
    Builder b;
    b.dynamic(false).literals(testsupport::text(10000, "first")).end_block();
    return b;
}

std::vector<Row> guard_rows() {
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

std::vector<Row> all_rows() {
    std::vector<Row> r = inflate_cases::rows();
    for (Row& row : guard_rows()) r.push_back(std::move(row));
    return r;
}

class FastInflate : public ::testing::TestWithParam<Row> {};

TEST_P(FastInflate, GivesUncompressVerdict) {
    EXPECT_EQ(inflaters().compare(GetParam().stream, GetParam().room), "");
}

INSTANTIATE_TEST_SUITE_P(Rows, FastInflate, ::testing::ValuesIn(all_rows()));

// Where the build has the faster inflater it does the work: all but a few of the blocks with
// codes of their own in ordinary streams, whole and in pieces (a test that passed with zlib
// doing everything would prove nothing about the guard). Stored blocks are zlib's.
TEST(FastInflate, TheFasterInflaterTakesOrdinaryBlocks) {
    if (!fast_inflate::accelerated()) GTEST_SKIP() << "this build inflates with zlib alone";
    const std::string data = testsupport::log_lines(3 << 20, 11) + testsupport::text(1 << 20, "ordinary");
    for (int level : {1, 6, 9}) {
        const std::string stream = inflate_cases::compress(data, level);
        Inflaters& all = inflaters();
        ASSERT_EQ(all.compare(stream, data.size()), "");
        const fast_inflate::BlockCounts whole = all.whole.last_blocks(), pieces = all.pieces[3]->last_blocks();
        EXPECT_GE(whole.fast, 10 * whole.by_zlib + 10) << "level " << level << ": " << whole.by_zlib << " by zlib";
        // A block that makes more than half an output piece is zlib's, and the one after it.
        EXPECT_GE(pieces.fast, 10 * pieces.by_zlib + 10) << "level " << level << ": " << pieces.by_zlib << " by zlib";
    }
}

// What a lenient inflater makes of a zlib stream's deflate data, where it makes anything
// (ISA-L where the build has it: it takes incomplete codes; else zlib), and where that data ends.
struct Lenient {
    std::string bytes;
    std::size_t end = 0;
};

std::optional<Lenient> lenient(const std::string& stream, std::size_t most) {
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
std::string deflated(const std::string& data, int strategy, std::size_t every, int flush) {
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

// The streams mutations start from: real compressor output at every level and strategy, blocks
// ended early, and built streams that take every path through the guard.
std::vector<Row> mutation_bases() {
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
    for (Row& row : guard_rows()) bases.push_back(std::move(row));
    return bases;
}

// One mutation of `stream`: bits flipped (often in its first bytes, where the headers of the
// first blocks are), a byte replaced, inserted or taken out, or the stream cut short.
std::string mutate(std::string stream, std::mt19937& random) {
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
std::pair<std::string, std::size_t> recomputed(const std::string& stream, std::size_t room, std::mt19937& random) {
    const std::optional<Lenient> made = lenient(stream, 2 * room + 1024);
    if (!made) return {stream, room};
    const std::string deflate = stream.substr(2, made->end - 2);
    const long size = static_cast<long>(made->bytes.size()) + static_cast<long>(random() % 3) - 1;
    return {stream.substr(0, 2) + inflate_cases::zlib_wrap(deflate, made->bytes).substr(2),
            static_cast<std::size_t>(std::max<long>(1, size))};
}

#ifdef TOLVANE_TEST_ISAL
// The rows are worth their keep: ISA-L alone would succeed on some where uncompress fails.
TEST(FastInflate, SomeRowsPartIsalAloneFromZlib) {
    std::vector<std::string> parted;
    for (const Row& row : all_rows()) {
        const std::optional<Lenient> alone = lenient(row.stream, row.room);
        const bool check_matches = alone && row.stream.size() >= alone->end + 4 &&
                                   inflate_cases::zlib_wrap("", alone->bytes).substr(2) == row.stream.substr(alone->end, 4);
        if (check_matches && !by_uncompress(row.stream, row.room).ok) parted.push_back(row.what);
    }
    EXPECT_GE(parted.size(), 3u) << ::testing::PrintToString(parted);
}
#endif

TEST(FastInflateMutations, EveryVerdictIsUncompresss) {
    const char* asked = std::getenv("TOLVANE_INFLATE_MUTATIONS");
    const std::size_t count = asked ? std::strtoul(asked, nullptr, 10) : 10000;
    const std::vector<Row> bases = mutation_bases();
    std::mt19937 random(29);
    std::size_t successes = 0;
    for (std::size_t i = 0; i < count; ++i) {
        const Row& base = bases[i % bases.size()];
        std::string stream = mutate(base.stream, random);
        std::size_t room = base.room;
        if (random() % 2) std::tie(stream, room) = recomputed(stream, room, random);
        // Pieces of one byte leave zlib alone: the rows cover them.
        const std::string d = inflaters().compare(stream, room, 1);
        ASSERT_EQ(d, "") << base.what << ", mutation " << i;
        successes += by_uncompress(stream, room).ok;
    }
    RecordProperty("uncompress_successes", static_cast<int>(successes));
}

}  // namespace
