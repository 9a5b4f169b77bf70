// The inflaters of fast_inflate.h beside zlib's uncompress into the same room: the same
// success or failure, and on success the same bytes. Over the inflate cases, streams built to
// reach each rule where ISA-L and zlib part (incomplete and over-subscribed codes after a block
// ISA-L inflates, matches at the edge of the window, the room one byte either side), and a
// bounded run of mutated streams whose check values are recomputed, so that a mutation a
// lenient inflater accepts reaches the end. TOLVANE_INFLATE_MUTATIONS=N runs N of them, and
// TOLVANE_INFLATE_SEED=S starts the mutations from another seed.
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "data.h"
#include "fast_inflate.h"
#include "inflate_cases.h"
#include "inflate_mutations.h"

namespace {

using inflate_cases::Row;
using namespace inflate_mutations;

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
const fast_inflate::Limits seams{0, 0, 0, 0};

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
    std::string compare(const std::string& stream, std::size_t room, std::size_t first_pieces = 0,
                        bool* inflates = nullptr) {
        const Verdict expected = by_uncompress(stream, room);
        if (inflates) *inflates = expected.ok;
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

// A source that fails, a sink that refuses, a run cancelled: at one call after another (every
// one of the first ten, then fewer), in every shape of pieces, the inflater says so and stops.
// A run cancelled at the last piece has nothing left to stop.
TEST(FastInflatePieces, SourceSinkAndCancelFailuresAreReported) {
    const std::string data = testsupport::log_lines(200000, 8);
    const std::string stream = inflate_cases::compress(data, 6);
    for (const Pieces& p : piece_sizes) {
        if (p.input < 16) continue;  // a call per byte: the same paths, far slower
        fast_inflate::StreamingInflater inflater(p.input, p.output, p.limits);
        for (int failing = 0; failing < 3; ++failing) {
            for (std::size_t nth = 1;; nth += 1 + nth / 10) {
                std::size_t read = 0, reads = 0, pieces = 0;
                std::atomic<bool> cancelled{false};
                const auto source = [&](unsigned char* buffer, std::size_t size) {
                    if (failing == 0 && ++reads == nth) return false;
                    std::memcpy(buffer, stream.data() + read, size);
                    read += size;
                    return true;
                };
                const auto sink = [&](const unsigned char*, std::size_t) {
                    ++pieces;
                    if (failing == 2 && pieces == nth) cancelled = true;
                    return !(failing == 1 && pieces == nth);
                };
                const fast_inflate::StreamStatus status = inflater.inflate(stream.size(), data.size(), source, sink, &cancelled);
                if (status == fast_inflate::StreamStatus::inflated) {
                    EXPECT_TRUE(nth > 1 || failing == 2);  // past the last call
                    break;
                }
                const fast_inflate::StreamStatus expected[] = {fast_inflate::StreamStatus::read_failed,
                                                               fast_inflate::StreamStatus::write_failed,
                                                               fast_inflate::StreamStatus::cancelled};
                ASSERT_EQ(status, expected[failing]) << "pieces of " << p.input << ", call " << nth;
            }
        }
    }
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

TEST(FastInflateMutations, EachGetsUncompressVerdict) {
    const char* asked = std::getenv("TOLVANE_INFLATE_MUTATIONS");
    const std::size_t count = asked ? std::strtoul(asked, nullptr, 10) : 10000;
    const char* seed = std::getenv("TOLVANE_INFLATE_SEED");
    const std::vector<Row> bases = mutation_bases();
    std::mt19937 random(seed ? static_cast<unsigned>(std::strtoul(seed, nullptr, 10)) : 29);
    std::size_t successes = 0;
    for (std::size_t i = 0; i < count; ++i) {
        const Row& base = bases[i % bases.size()];
        std::string stream = mutate(base.stream, random);
        std::size_t room = base.room;
        if (random() % 2) std::tie(stream, room) = recomputed(stream, room, random);
        // Pieces of one byte leave zlib alone: the rows cover them.
        bool inflates = false;
        const std::string d = inflaters().compare(stream, room, 1, &inflates);
        ASSERT_EQ(d, "") << base.what << ", mutation " << i;
        successes += inflates;
    }
    RecordProperty("uncompress_successes", static_cast<int>(successes));
}

}  // namespace
