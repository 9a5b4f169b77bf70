// The parallel inflater beside zlib's uncompress: real streams from every compressor setting
// the tests make, damaged and undamaged, inflated in parts small enough to cross every seam.
// Where it is undecided, the one-thread inflation that then decides is part of the result.
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <cstring>
#include <iterator>
#include <string>
#include <vector>

#include "data.h"
#include "entry.h"
#include "inflate_cases.h"
#include "memory_stream.h"
#include "parallel_inflate.h"
#include "platform.h"
#include "scratch.h"
#ifdef TOLVANE_TEST_PACK
#include "deflate.h"
#endif

namespace {

// The walk's side: threads lent from the `after`-th ask on; from the `recall`-th look at
// wanted_back() on (0: never), every one wanted back until eight more asks have gone unlent.
// Every one is given back in the end.
class TestOffer : public HelperOffer {
public:
    // With the defaults the first ask can be lent to. A recall of 0 never comes, because the first
    // look already makes the count 1.
    TestOffer(unsigned idle, unsigned after = 0, unsigned recall = 0) : idle_(idle), after_(after), recall_(recall) {}
    unsigned take(unsigned fewest, unsigned most) override {
        std::lock_guard<std::mutex> lock(mutex_);
        // Refused asks count too. With after_ at 20, asks 1 to 20 get nothing and the 21st is the
        // first that can be lent to.
        ++asks_;
        if (asks_ <= after_) return 0;
        // If the recall came after 5 asks, lend_again_at_ is 13: asks 6 to 12 are refused, and the
        // 13th clears the recall and can be lent to. Only an ask ends a recall, so a caller that
        // stopped asking would see wanted_back() stay true.
        if (recalling_ && asks_ < lend_again_at_) return 0;
        recalling_ = false;
        // A loan may be smaller than the most asked for but not smaller than the fewest: with 3
        // idle, an ask for 1 to 8 gets 3, and an ask for at least 4 gets none.
        const unsigned given = std::min(most, idle_);
        if (given < fewest) return 0;
        // The sum of idle_ and lent_ stays what the constructor was given, through loans and
        // returns alike.
        idle_ -= given;
        lent_ += given;
        // Counts loans, not threads, so that same_outcome can tell that lending resumed after a
        // recall.
        ++lendings_;
        return given;
    }
    void give_back(unsigned count) override {
        std::lock_guard<std::mutex> lock(mutex_);
        // The count is not checked here. Giving back too many or too few leaves lent_ other than
        // zero, which the tests look for after the run.
        idle_ += count;
        lent_ -= count;
    }
    bool wanted_back() override {
        std::lock_guard<std::mutex> lock(mutex_);
        // The count of looks only grows, so the equality holds at one look and a recall happens
        // once per offer.
        if (++looks_ == recall_) {
            recalling_ = true;
            lend_again_at_ = asks_ + 8;
        }
        return recalling_;
    }
    unsigned lent() {
        std::lock_guard<std::mutex> lock(mutex_);
        return lent_;
    }
    unsigned lendings() {
        std::lock_guard<std::mutex> lock(mutex_);
        return lendings_;
    }

private:
    // Held by each method that reads or changes the counters below.
    std::mutex mutex_;
    unsigned idle_, lent_ = 0, lendings_ = 0;
    const unsigned after_, recall_;
    // lend_again_at_ has a meaning only while recalling_ is set.
    unsigned asks_ = 0, looks_ = 0, lend_again_at_ = 0;
    bool recalling_ = false;
};

struct Setting {
    const char* what;
    unsigned helpers;
    ParallelShape shape;
    // Where this is false, the inflater may leave the stream undecided or join no part; the result
    // must still equal that of uncompress.
    bool parts_fit;  // a part holds what lies between two block starts
    unsigned after = 0;   // asks before the helpers are lent
    unsigned recall = 0;  // the look at wanted_back() from which they are wanted back for a while
};

// Fields not set here keep the defaults of ParallelShape; parts_joined is pointed at a counter
// later, in with_parallel.
ParallelShape shape(std::size_t slice, std::size_t part_output, std::size_t piece, unsigned held,
                    std::size_t in_order = 256 << 10) {
    ParallelShape s;
    s.slice = slice;
    s.part_output = part_output;
    s.input_piece = piece;
    s.parts_held = held;
    s.in_order_output = in_order;
    return s;
}

// Tests pick settings by index: 0 serves as the plain case, 4 as the one with late helpers, and
// the damage test steps through them all. Changing the order changes what those tests cover.
const Setting settings[] = {
    {"parts of 4 KiB, three helpers", 3, shape(4 << 10, 256 << 10, 1 << 10, 4), true},
    {"parts of 16 KiB that overflow 8 KiB, one helper, two held", 1, shape(16 << 10, 8 << 10, 4 << 10, 2), false},
    {"parts of 1 KiB, seven helpers", 7, shape(1 << 10, 128 << 10, 300, 10), true},
    {"the default shape, seven helpers", 7, ParallelShape(), false},
    {"three helpers joining at the 20th ask", 3, shape(4 << 10, 256 << 10, 1 << 10, 4, 4 << 10), true, 20},
    {"seven helpers joining at the 5th ask, wanted back after 30 parts' passes, lent again", 7,
     shape(2 << 10, 128 << 10, 700, 6, 2 << 10), true, 5, 30},
    {"five helpers wanted back at once, lent again", 5, shape(1 << 10, 128 << 10, 300, 4, 1 << 10), true, 0, 1},
};

// The last three fields are filled by with_parallel only; same_outcome compares ok and bytes, and
// uses the others for its stricter demands.
struct Outcome {
    bool ok = false;
    std::string bytes;
    ParallelStatus status = ParallelStatus::undecided;
    std::size_t joined = 0;
    unsigned lendings = 0;
};

Outcome with_uncompress(const std::string& stream, std::size_t room) {
    Outcome o;
    o.bytes.assign(room, '\0');
    uLongf length = static_cast<uLongf>(room);
    o.ok = uncompress(reinterpret_cast<Bytef*>(&o.bytes[0]), &length, reinterpret_cast<const Bytef*>(stream.data()),
                      static_cast<uLong>(stream.size())) == Z_OK;
    // A failed call may have left partial output, so the bytes are dropped and failures compare
    // equal however far they got.
    o.bytes.resize(o.ok ? length : 0);
    return o;
}

// The parallel inflater, then, where it is undecided, the one-thread inflater afresh.
Outcome with_parallel(const std::string& stream, std::size_t room, const Setting& setting) {
    Outcome o;
    ParallelShape s = setting.shape;
    // The setting is shared and const, so the counter goes into a copy of its shape. The pointer
    // is used only during the call below, while o is still in place.
    s.parts_joined = &o.joined;
    const auto read = [&](std::uint64_t offset, unsigned char* buffer, std::size_t size) {
        // Testing the offset first keeps the subtraction from wrapping, and the sum of offset and
        // size, which could overflow, is never formed.
        if (offset > stream.size() || size > stream.size() - offset) return false;
        std::memcpy(buffer, stream.data() + offset, size);
        return true;
    };
    const auto sink = [&](const unsigned char* data, std::size_t size) {
        // The subtraction cannot wrap, since nothing is appended that would take the bytes beyond
        // the room.
        if (size > room - o.bytes.size()) return false;  // never more than the room
        o.bytes.append(reinterpret_cast<const char*>(data), size);
        return true;
    };
    TestOffer offer(setting.helpers, setting.after, setting.recall);
    o.status = inflate_in_parallel(stream.size(), room, offer, setting.helpers, read, sink, nullptr, s);
    // Checked whatever the status is, so helpers must also have come back from runs that gave up.
    EXPECT_EQ(offer.lent(), 0u) << "helpers not given back";
    o.lendings = offer.lendings();
    if (o.status == ParallelStatus::inflated) {
        o.ok = true;
        return o;
    }
    // The parallel run may have written a beginning before giving up. The second inflater starts
    // again at byte 0 through the same sink, so bytes left here would be doubled and would use up
    // the room.
    o.bytes.clear();
    std::size_t taken = 0;
    StreamInflater one;
    // This source has no offset: taken carries the position from call to call, so the stream is
    // read once from front to back.
    const StreamInflater::Source source = [&](unsigned char* buffer, std::size_t size) {
        std::memcpy(buffer, stream.data() + taken, size);
        taken += size;
        return true;
    };
    o.ok = one.inflate(stream.size(), room, source, sink) == InflateStatus::inflated;
    // Emptied as in with_uncompress, so that two failures compare equal.
    if (!o.ok) o.bytes.clear();
    return o;
}

::testing::AssertionResult same_outcome(const std::string& stream, std::size_t room, const Setting& setting,
                                        bool must_decide) {
    // Success and bytes must agree for all streams. With must_decide, the parallel path must also
    // have done the work itself: without that demand, an inflater that always gave up would pass
    // by way of the one-thread fallback.
    const Outcome expected = with_uncompress(stream, room);
    const Outcome actual = with_parallel(stream, room, setting);
    if (expected.ok != actual.ok)
        return ::testing::AssertionFailure() << "uncompress " << (expected.ok ? "succeeds" : "fails")
                                             << ", the parallel inflater " << (actual.ok ? "succeeds" : "fails");
    if (expected.bytes != actual.bytes)
        return ::testing::AssertionFailure() << "uncompress gives " << expected.bytes.size() << " bytes, the parallel inflater "
                                             << actual.bytes.size() << (expected.bytes.size() == actual.bytes.size() ? ", others" : "");
    if (must_decide && actual.status != ParallelStatus::inflated)
        return ::testing::AssertionFailure() << "the parallel inflater left a sound stream to one thread";
    if (must_decide && actual.joined == 0)
        return ::testing::AssertionFailure() << "no part was taken from the helpers";
    // One loan comes before the recall, so at least two are needed to show that helpers joined
    // again.
    if (must_decide && setting.recall > 0 && actual.lendings < 2)
        return ::testing::AssertionFailure() << "the helpers wanted back were never lent again";
    return ::testing::AssertionSuccess();
}

// Made-up words, numbers and punctuation: about five bits a byte, in blocks of some 50 KiB.
std::string words(std::size_t n, unsigned seed) {
    unsigned x = seed;
    const auto next = [&] {
        // Unsigned arithmetic wraps, and the upper bits are used because the low bits of such a
        // generator repeat after short periods. The same seed gives the same text on every run.
        x = x * 1103515245 + 12345;
        return (x >> 16) & 0x7FFF;
    };
    std::vector<std::string> vocabulary(512);
    for (std::string& word : vocabulary)
        for (unsigned i = 0, length = 2 + next() % 8; i < length; ++i) word += static_cast<char>('a' + next() % 26);
    std::string s;
    while (s.size() < n) {
        s += vocabulary[next() % vocabulary.size()];
        s += " ,.\n"[next() % 4];
        if (next() % 5 == 0) s += std::to_string(next());
    }
    // The loop stops at or just past n, so the last word or number may be cut.
    s.resize(n);
    return s;
}

// Text, noise, runs and records: blocks of every kind, matches across every part boundary.
std::string contents() {
    std::string data = words(300000, 1) + testsupport::text(20000, "log");
    data += testsupport::noise(40000, 7);
    // A long run of one byte compresses to matches at distance 1, which overlap their own output.
    data += std::string(30000, 'z');
    // The number repeats every 97 records and the dots every 13, so matches vary in length and
    // distance instead of settling into one repeated line.
    for (unsigned i = 0; i < 3000; ++i) {
        const std::string record = "record " + std::to_string(i % 97) + std::string(i % 13, '.') + "\n";
        data += record;
    }
    data += words(100000, 2);
    return data;
}

std::string zlib_stream(const std::string& data, int level, int strategy, int window_bits, int memory = 8) {
    z_stream z{};
    EXPECT_EQ(deflateInit2(&z, level, Z_DEFLATED, window_bits, memory, strategy), Z_OK);
    // The bound depends on the parameters just set, so it is asked for after deflateInit2. With
    // that much room a single call with Z_FINISH reaches the end of the stream.
    std::string out(deflateBound(&z, static_cast<uLong>(data.size())), '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z.avail_in = static_cast<uInt>(data.size());
    z.next_out = reinterpret_cast<Bytef*>(&out[0]);
    z.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

struct Stream {
    std::string what;
    std::string bytes;
    // False for streams of only stored or fixed-code blocks; no joined parts are demanded of
    // those.
    bool has_dynamic_blocks;
};

// GoogleTest finds this by argument type and prints the name in place of the raw bytes of the
// parameter.
void PrintTo(const Stream& s, std::ostream* os) { *os << s.what; }

std::vector<Stream> streams() {
    const std::string data = contents();
    std::vector<Stream> r;
    // Level 0 only stores, so it has no dynamic blocks and is marked false.
    for (int level = 0; level <= 9; ++level)
        r.push_back({"zlib level " + std::to_string(level), zlib_stream(data, level, Z_DEFAULT_STRATEGY, 15), level > 0});
    const std::pair<const char*, int> strategies[] = {
        {"filtered", Z_FILTERED}, {"Huffman only", Z_HUFFMAN_ONLY}, {"run lengths", Z_RLE}, {"fixed codes", Z_FIXED}};
    for (const auto& [name, strategy] : strategies)
        for (int level : {1, 6, 9})
            r.push_back({std::string("zlib ") + name + " level " + std::to_string(level), zlib_stream(data, level, strategy, 15),
                         strategy != Z_FIXED});
    for (int memory : {1, 4})
        r.push_back({"zlib memory level " + std::to_string(memory), zlib_stream(data, 6, Z_DEFAULT_STRATEGY, 15, memory), true});
    // Starts at 9 because zlib's compressor does not really work with a 256-byte window; 15 is
    // covered by the streams above.
    for (int bits = 9; bits <= 14; ++bits)
        r.push_back({"zlib window of 2^" + std::to_string(bits), zlib_stream(data, 6, Z_DEFAULT_STRATEGY, bits), true});
    {  // A header naming a 256-byte window over matches reaching much farther: uncompress takes it.
        std::string s = zlib_stream(data, 6, Z_DEFAULT_STRATEGY, 15);
        // The high half of the first byte is 0, which names a window of 256 bytes. Read as one
        // number the two bytes must be divisible by 31: 0x081D is 2077, or 67 times 31.
        s[0] = '\x08';
        s[1] = '\x1D';
        r.push_back({"header naming 256 bytes, matches of 32 KiB", s, true});
    }
#ifdef TOLVANE_TEST_PACK
    const auto* in = reinterpret_cast<const unsigned char*>(data.data());
    for (int level = 0; level <= highest_level(); ++level) {
        std::vector<unsigned char> out(whole_bound(data.size()));
        // The buffer starts at the bound and is then cut to the length returned.
        out.resize(compress_whole(in, data.size(), level, out.data(), out.size()));
        r.push_back({"tolvane-pack whole, level " + std::to_string(level), std::string(out.begin(), out.end()), level > 0});
    }
    for (std::size_t piece : {std::size_t{1000}, std::size_t{32768}, std::size_t{65537}})
        for (int level : {1, 6, 9}) {
            const std::vector<unsigned char> out = compress_in_pieces(in, data.size(), piece, level);
            r.push_back({"tolvane-pack pieces of " + std::to_string(piece) + ", level " + std::to_string(level),
                         std::string(out.begin(), out.end()), true});
        }
#endif
    return r;
}

// contents() gives the same bytes on each call, so this is the exact unpacked size of what
// streams() and level_six() compress.
const std::size_t size_of_contents = contents().size();

class Parallel : public ::testing::TestWithParam<Stream> {};

TEST_P(Parallel, SoundStreamGivesUncompressBytesFromParts) {
    const Stream& s = GetParam();
    for (const Setting& setting : settings) {
        // Parts are demanded only when the stream has dynamic blocks to start them at and the
        // setting's parts can hold the output between two such starts.
        const bool parts = s.has_dynamic_blocks && setting.parts_fit;
        EXPECT_TRUE(same_outcome(s.bytes, size_of_contents, setting, parts)) << setting.what;
    }
}

TEST_P(Parallel, WrongSizesGiveUncompressResult) {
    const Stream& s = GetParam();
    const Setting& setting = settings[0];
    // With too little room uncompress fails; with 1000 bytes too many it succeeds and reports the
    // true length. The parallel inflater has to agree in both cases.
    for (std::size_t room : {size_of_contents - 1, size_of_contents + 1000, size_of_contents / 2, std::size_t{1}})
        EXPECT_TRUE(same_outcome(s.bytes, room, setting, false)) << "room " << room;
}

// The stream as a lenient inflater reads it, with its check value made to fit, so that a
// flipped bit that still decodes is not caught by the check alone.
std::string with_check_recomputed(const std::string& stream) {
    z_stream z{};
    // Negative window bits mean raw deflate: zlib then neither reads the two header bytes, skipped
    // below, nor checks the trailer.
    inflateInit2(&z, -15);
    // A flipped bit can make the stream decode to more than the original, hence the spare room.
    std::string out(4 * size_of_contents, '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(stream.data() + 2));
    z.avail_in = static_cast<uInt>(stream.size() - 2);
    z.next_out = reinterpret_cast<Bytef*>(&out[0]);
    z.avail_out = static_cast<uInt>(out.size());
    const int result = inflate(&z, Z_FINISH);
    // The compressed bytes up to the end of the last block, without the header; the old check
    // value and whatever follows it are left out.
    const std::size_t used = stream.size() - 2 - z.avail_in;
    out.resize(z.total_out);
    inflateEnd(&z);
    // A stream that does not decode to its end has no output to compute a check over, so it is
    // returned as it came.
    if (result != Z_STREAM_END) return stream;
    const uLong adler = adler32(1, reinterpret_cast<const Bytef*>(out.data()), static_cast<uInt>(out.size()));
    std::string fixed = stream.substr(0, 2 + used);
    // The check value is stored high byte first: 0x11223344 is appended as 11, 22, 33, 44.
    for (int shift = 24; shift >= 0; shift -= 8) fixed.push_back(static_cast<char>((adler >> shift) & 0xFF));
    return fixed;
}

TEST_P(Parallel, DamagedStreamGivesUncompressResult) {
    const Stream& s = GetParam();
    const std::size_t n = s.bytes.size();
    for (std::size_t i = 1; i <= 12; ++i) {
        // Twelve evenly spaced places, none at the very start or end: a stream of 1300 bytes is
        // hit at 100, 200 and so on to 1200.
        const std::size_t at = n * i / 13;
        SCOPED_TRACE("at byte " + std::to_string(at) + " of " + std::to_string(n));
        // Every setting, those with helpers joining late or wanted back among them.
        const Setting& one = settings[i % std::size(settings)];
        // Three settings further on, so the repaired stream is cut differently from the plain
        // flipped one: at i = 1 they use settings 4 and 1.
        const Setting& other = settings[(i + 3) % std::size(settings)];
        EXPECT_TRUE(same_outcome(s.bytes.substr(0, at), size_of_contents, one, false)) << "truncated, " << one.what;
        std::string flipped = s.bytes;
        // The bit changes with the place: i = 1 flips 0x02 and i = 8 flips 0x01.
        flipped[at] = static_cast<char>(flipped[at] ^ (1 << (i % 8)));
        EXPECT_TRUE(same_outcome(flipped, size_of_contents, one, false)) << "flipped, " << one.what;
        EXPECT_TRUE(same_outcome(with_check_recomputed(flipped), 2 * size_of_contents, other, false))
            << "flipped, check value recomputed, " << other.what;
    }
    // This cuts into the check value alone: the compressed data is whole, yet uncompress fails for
    // want of the last byte.
    EXPECT_TRUE(same_outcome(s.bytes.substr(0, n - 1), size_of_contents, settings[0], false)) << "without the last byte";
    // uncompress stops at the end of the first stream and succeeds, so the second copy must be
    // ignored although the room would hold both.
    EXPECT_TRUE(same_outcome(s.bytes + s.bytes, 2 * size_of_contents, settings[0], false)) << "twice";
}

INSTANTIATE_TEST_SUITE_P(Streams, Parallel, ::testing::ValuesIn(streams()));

// A block of codes of its own, a part's start, whose match reaches 1000 bytes back when only
// 100 came before: the made-up window would let it through.
inflate_cases::Row reaching_before_the_first_byte() {
    using namespace inflate_cases;
    BitWriter w;
    const std::string first(100, 'x');
    stored_block(w, first, false);
    std::vector<unsigned> literal(258, 0), distance(20, 0);
    // Code lengths 2, 2 and 1 fill the code exactly (1/4 + 1/4 + 1/2 = 1), so zlib does not refuse
    // the block for its literal code. Symbol 257 is a match of length 3.
    literal['a'] = 2;
    literal[256] = 2;
    literal[257] = 1;
    distance[19] = 1;  // distances 769 to 1024
    Codes codes(literal);
    dynamic_header(w, false, literal, distance);
    codes.put(w, 'a');
    codes.put(w, 257);
    w.codeword(0, 1);
    // Distance 1000 is the base 769 plus 231 in the extra bits. After 100 stored bytes and the
    // 'a', 101 bytes exist, so the match begins 899 bytes before the first one.
    w.bits(1000 - 769, 8);
    codes.put(w, 256);
    // An empty last block with fixed codes closes the stream, so the block under test is not the
    // final one.
    w.bits(1, 1);
    w.bits(1, 2);
    fixed_literal(w, 256);
    // Checked over what taking the unseen bytes as zeros would give, so that only the reach can fail.
    return {"a match reaching before the first byte, in a later part", zlib_wrap(w.str(), first + std::string("a\0\0\0", 4)),
            1000};
}

// The hand-made streams zlib refuses and lenient inflaters take, cut into parts of a few bytes.
TEST(ParallelInflate, HandMadeStreamsGiveUncompressResult) {
    const Setting tiny{"parts of 16 bytes", 3, shape(16, 64, 2, 3), false};
    const Setting tiny_late{"parts of 16 bytes, joining at the 3rd ask, wanted back", 3, shape(16, 64, 2, 3, 16), false, 3, 4};
    std::vector<inflate_cases::Row> rows = inflate_cases::rows();
    rows.push_back(reaching_before_the_first_byte());
    for (const inflate_cases::Row& row : rows)
        for (const Setting* setting : {&tiny, &tiny_late, &settings[0], &settings[4]})
            EXPECT_TRUE(same_outcome(row.stream, row.room, *setting, false)) << row.what << ", " << setting->what;
}

// Compressed once, on first use, and shared by the tests that need only one sound stream.
const Stream& level_six() {
    static const Stream s{"level 6", zlib_stream(contents(), 6, Z_DEFAULT_STRATEGY, 15), true};
    return s;
}

TEST(ParallelInflate, RefusedWriteEndsAtOnceInOrder) {
    const std::string& stream = level_six().bytes;
    const std::string expected = with_uncompress(stream, size_of_contents).bytes;
    for (std::size_t refuse_at : {std::size_t{0}, std::size_t{1}, std::size_t{3}}) {
        std::string written;
        std::size_t calls = 0;
        const auto read = memory_stream::reader(stream);
        const auto sink = [&](const unsigned char* data, std::size_t size) {
            // Only the one call is refused. A later call would be accepted and counted, so the
            // check on calls below also catches writing on after a refusal: with refuse_at 3,
            // exactly four calls are allowed.
            if (calls++ == refuse_at) return false;
            written.append(reinterpret_cast<const char*>(data), size);
            return true;
        };
        TestOffer three(3);
        EXPECT_EQ(inflate_in_parallel(stream.size(), size_of_contents, three, 3, read, sink, nullptr, settings[0].shape),
                  ParallelStatus::write_failed);
        EXPECT_EQ(calls, refuse_at + 1);
        EXPECT_EQ(written, expected.substr(0, written.size())) << "what was written before is the stream's beginning";
    }
}

TEST(ParallelInflate, ReadFailureAnywhereLeavesItUndecided) {
    const std::string& stream = level_six().bytes;
    // Fails at the first read, part-way, and only for reads that touch the last two bytes, which
    // belong to the check value.
    for (std::size_t fail_from : {std::size_t{0}, stream.size() / 3, stream.size() - 2}) {
        const auto read = [&](std::uint64_t offset, unsigned char* buffer, std::size_t size) {
            if (offset + size > fail_from) return false;
            std::memcpy(buffer, stream.data() + offset, size);
            return true;
        };
        const auto sink = [](const unsigned char*, std::size_t) { return true; };
        TestOffer three(3);
        EXPECT_EQ(inflate_in_parallel(stream.size(), size_of_contents, three, 3, read, sink, nullptr, settings[0].shape),
                  ParallelStatus::undecided)
            << fail_from;
    }
}

TEST(ParallelInflate, CancelledRunEndsCancelled) {
    const std::string& stream = level_six().bytes;
    std::atomic<bool> cancelled{false};
    std::size_t calls = 0;
    const auto read = memory_stream::reader(stream);
    const auto sink = [&](const unsigned char*, std::size_t) {
        // The write that sets the flag still reports success, so the end can come only from the
        // flag and not from a refused write.
        if (++calls == 2) cancelled = true;
        return true;
    };
    TestOffer three(3);
    EXPECT_EQ(inflate_in_parallel(stream.size(), size_of_contents, three, 3, read, sink, &cancelled, settings[0].shape),
              ParallelStatus::cancelled);
}

// Fixed codes only, over more than the stretch worth searching: inflated in order, and right.
TEST(ParallelInflate, StreamWithoutStartsIsInflatedInOrder) {
    const std::string data = words(4 << 20, 3);
    const std::string stream = zlib_stream(data, 6, Z_FIXED, 15);
    std::size_t joined = 0;
    ParallelShape s = shape(64 << 10, 256 << 10, 64 << 10, 4);
    s.parts_joined = &joined;
    std::string out;
    const auto read = memory_stream::reader(stream);
    const auto sink = memory_stream::appender(out);
    TestOffer three(3);
    EXPECT_EQ(inflate_in_parallel(stream.size(), data.size(), three, 3, read, sink, nullptr, s), ParallelStatus::inflated);
    // Together with the status this shows that the parallel inflater finished the stream itself
    // without using a part from the helpers.
    EXPECT_EQ(joined, 0u);
    EXPECT_TRUE(out == data);
}

// A large entry through EntryWriter with and without helpers: the same file, also when the
// stream fails near its end and the entry is written as stored instead.
TEST(ParallelInflate, EntryWriterWritesWhatOneThreadWrites) {
    std::string data;
    // Three quarters of the data is noise that hardly compresses, which keeps the stream as well
    // as the data above the threshold; the assertion below makes sure of it.
    for (unsigned i = 0; data.size() < EntryWriter::parallel_threshold + (3u << 20); ++i)
        data += testsupport::noise(3000, i) + testsupport::text(1000, std::to_string(i));
    const std::string sound = zlib_stream(data, 1, Z_DEFAULT_STRATEGY, 15);
    ASSERT_GE(sound.size(), EntryWriter::parallel_threshold);
    std::string damaged = sound;
    damaged[damaged.size() - 100] = static_cast<char>(damaged[damaged.size() - 100] ^ 0x10);

    // The cast gives both pointers the same type, which the braced list needs.
    for (const std::string* stream : {&sound, const_cast<const std::string*>(&damaged)}) {
        testsupport::ScratchDir dir;
        // Four bytes stand before the stream, to match the data_offset of 4, so reading from the
        // start of the file would go wrong.
        testsupport::write_file(dir / "a.pak", "head" + *stream);
        platform::File archive(platform::open_for_reading(dir / "a.pak"));
        EntryRecord record;
        record.data_offset = 4;
        record.stored_size = static_cast<std::uint32_t>(stream->size());
        record.unpacked_size = static_cast<std::uint32_t>(data.size());
        // None offered; lent at once; lent part-way; never lent; lent, wanted back, lent again.
        const unsigned offers[][3] = {{0, 0, 0}, {7, 0, 0}, {7, 12, 0}, {0, 0, 0}, {7, 3, 20}};
        std::string written[5];
        for (int row = 0; row < 5; ++row) {
            const std::string name = dir / ("out" + std::to_string(row));
            platform::File out(platform::create_for_writing(name));
            EntryWriter writer;
            TestOffer offer(offers[row][0], offers[row][1], offers[row][2]);
            // Row 0 has no offer at all and is what the others are compared with; row 3 has an
            // offer that never lends.
            if (row > 0) writer.offer_helpers(&offer);
            EXPECT_EQ(writer.write(archive.get(), record, out.get()).status, OutputStatus::written);
            EXPECT_EQ(offer.lent(), 0u);
            // Closed before the file is read back by name.
            out.close();
            written[row] = testsupport::read_file(name);
            EXPECT_TRUE(written[row] == written[0]) << (stream == &sound ? "sound" : "damaged") << ", row " << row;
        }
        // The damaged stream still counts as written, but the file holds the compressed bytes
        // themselves. Output inflated before the damage was met must not remain in it.
        EXPECT_EQ(written[0], stream == &sound ? data : *stream);
    }
}

}  // namespace
