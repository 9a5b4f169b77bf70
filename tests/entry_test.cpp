// One entry's bytes: payload bounds, the compression rule and what inflation failure writes.
#include <gtest/gtest.h>

#include <string>

#include "archive.h"
#include "data.h"
#include "entry.h"
#include "pak_writer.h"
#include "platform.h"
#include "scratch.h"

namespace {

using testsupport::zlib_compress;

// One case for the loader. The two sizes are what the entry claims and need not match the
// payload's real length, and output and inflated are compared only when status is ok.
struct LoadRow {
    const char* what;
    std::string payload;
    std::uint32_t stored_size, unpacked_size;
    LoadStatus status;
    std::string output;
    bool inflated;
};

// GoogleTest finds this by argument-dependent lookup, so a failing case prints its short name
// instead of a dump of the row's bytes.
void PrintTo(const LoadRow& row, std::ostream* os) { *os << row.what; }

// A zlib stream ends with its Adler-32, so flipping one bit of the last byte leaves the deflate
// data intact and makes only the final checksum fail.
std::string with_bad_adler(std::string stream) {
    stream.back() = static_cast<char>(stream.back() ^ 1);
    return stream;
}

// The explicit length of 12 is needed because the literal holds zero bytes, at which a plain
// C-string constructor would stop.
std::string with_dictionary() {
    // A zlib header with FDICT set (78 BB, a multiple of 31) followed by a dictionary id.
    return std::string("\x78\xBB\x00\x00\x00\x01\x03\x00\x00\x00\x00\x01", 12);
}

const std::string body = testsupport::text(5000);
const std::string deflated = zlib_compress(body);

class Load : public ::testing::TestWithParam<LoadRow> {};

TEST_P(Load, ProducesTheBytesToWrite) {
    const LoadRow& row = GetParam();
    testsupport::ScratchDir dir;
    // The payload sits after a few bytes so data_offset is not 0.
    std::string file = "head" + row.payload;
    testsupport::write_file(dir / "a.pak", file);
    platform::FileHandle f = platform::open_for_reading(dir / "a.pak");
    ASSERT_NE(f, platform::invalid_file);

    EntryRecord r;
    // Must equal the length of the "head" prefix written above.
    r.data_offset = 4;
    r.stored_size = row.stored_size;
    r.unpacked_size = row.unpacked_size;
    EntryLoader loader;
    EntryOutput out;
    ASSERT_EQ(loader.load(f, file.size(), r, out), row.status) << row.what;
    // A refused entry promises nothing about out, so its contents are checked only on success.
    if (row.status == LoadStatus::ok) {
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(out.data), out.size), row.output) << row.what;
        EXPECT_EQ(out.inflated, row.inflated) << row.what;
    }
    platform::close_file(f);
}

const auto n = [](const std::string& s) { return static_cast<std::uint32_t>(s.size()); };

// Inflation is expected only when both sizes are nonzero and differ. If it then fails, the status
// is still ok and the raw stored bytes come back with inflated false: a claim of 4999 for a
// 5000-byte body yields the compressed bytes, while a claim of 6000 yields all 5000. In the last
// row the file is 7 bytes, and offset 4 plus size 4 ends at 8, so it is refused.
INSTANTIATE_TEST_SUITE_P(Rows, Load, ::testing::Values(
    LoadRow{"both sizes 0", "", 0, 0, LoadStatus::ok, "", false},
    LoadRow{"stored, sizes equal", "abc", 3, 3, LoadStatus::ok, "abc", false},
    LoadRow{"stored by unpacked size", "abc", 0, 3, LoadStatus::ok, "abc", false},
    LoadRow{"stored by stored size", "abc", 3, 0, LoadStatus::ok, "abc", false},
    LoadRow{"equal sizes are stored even when the bytes are a stream", deflated, n(deflated), n(deflated), LoadStatus::ok, deflated, false},
    LoadRow{"compressed", deflated, n(deflated), n(body), LoadStatus::ok, body, true},
    LoadRow{"inflates to fewer bytes than claimed", deflated, n(deflated), n(body) + 1000, LoadStatus::ok, body, true},
    LoadRow{"would inflate past unpacked_size", deflated, n(deflated), n(body) - 1, LoadStatus::ok, deflated, false},
    LoadRow{"not a zlib stream", "plain text", 10, 99, LoadStatus::ok, "plain text", false},
    LoadRow{"truncated stream", deflated.substr(0, 40), 40, n(body), LoadStatus::ok, deflated.substr(0, 40), false},
    LoadRow{"wrong Adler-32", with_bad_adler(deflated), n(deflated), n(body), LoadStatus::ok, with_bad_adler(deflated), false},
    LoadRow{"preset dictionary", with_dictionary(), 12, 100, LoadStatus::ok, with_dictionary(), false},
    LoadRow{"bytes after the stream are ignored", deflated + "tail", n(deflated) + 4, n(body), LoadStatus::ok, body, true},
    LoadRow{"a claim of 4 GiB from a short stream", deflated, n(deflated), 0xFFFFFFFFu, LoadStatus::ok, body, true},
    LoadRow{"payload past the end of the file", "abc", 4, 4, LoadStatus::outside_archive, "", false}));

TEST(InflateBound, NoStreamExceedsIt) {
    // Long runs come closest to the bound: 258-byte matches in two bits each.
    std::string zeros(10 << 20, '\0');
    std::string stream = zlib_compress(zeros);
    // Four such matches fit in a byte, giving at most 4 * 258 = 1032 output bytes per stream byte.
    // A bound set too low would fail here.
    EXPECT_LE(zeros.size(), inflate_bound(static_cast<std::uint32_t>(stream.size())));
    EXPECT_EQ(inflate_bound(0), 0u);
}

// Shares one loader and one output between a large inflated entry and a tiny stored one, so a size
// or bytes left from the first would show in the second.
TEST(Load, ReusesBuffersAcrossEntriesWithoutLeakingOldBytes) {
    testsupport::ScratchDir dir;
    std::string file = "0123456789" + deflated;
    testsupport::write_file(dir / "a.pak", file);
    platform::FileHandle f = platform::open_for_reading(dir / "a.pak");
    EntryLoader loader;
    EntryOutput out;

    EntryRecord big;
    big.data_offset = 10;
    big.stored_size = n(deflated);
    big.unpacked_size = n(body);
    ASSERT_EQ(loader.load(f, file.size(), big, out), LoadStatus::ok);
    EXPECT_EQ(out.size, body.size());

    EntryRecord small;
    // Offset 2 and size 3 select "234" from the digits in front of the stream.
    small.data_offset = 2;
    small.unpacked_size = 3;
    ASSERT_EQ(loader.load(f, file.size(), small, out), LoadStatus::ok);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(out.data), out.size), "234");
    platform::close_file(f);
}

}  // namespace
