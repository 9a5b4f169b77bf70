// Decoding and checking the archive's trailer, entry table and records.
#include <gtest/gtest.h>

#include <string>

#include "archive.h"
#include "pak_writer.h"

namespace {

using testsupport::build_pak;
using testsupport::PakEntry;
using testsupport::stored_entry;

// The result points into `s` and copies nothing, so `s` must outlive it and stay unmodified; a
// temporary string would leave it dangling.
const unsigned char* bytes(const std::string& s) {
    return reinterpret_cast<const unsigned char*>(s.data());
}

// The smallest one-entry archive: "hi" stored as a/b.txt, written out byte by byte.
const std::string forty_byte_archive(
    "hi"
    "\x00\x00\x00\x00" "\x02\x00\x00\x00" "\x02\x00\x00\x00" "\x07\x00\x00\x00"
    "a\0/\0b\0.\0t\0x\0t\0"
    "\x01\x00\x00\x00" "\x1e\x00\x00\x00",
    40);

// Ties the writer to bytes spelled out by hand. Other tests build their directories with the same
// test support, so a layout mistake there shows up here first.
TEST(ArchiveLayout, WriterProducesTheFortyByteExample) {
    EXPECT_EQ(build_pak({stored_entry("a/b.txt", "hi")}), forty_byte_archive);
}

TEST(ArchiveLayout, DecodesTrailerAndRecord) {
    const std::string& a = forty_byte_archive;
    // The trailer is found from the end of the file: 40 - 8 = offset 32.
    ArchiveTrailer trailer = decode_trailer(bytes(a) + a.size() - 8);
    EXPECT_EQ(trailer.entry_count, 1u);
    EXPECT_EQ(trailer.table_size, 30u);
    EXPECT_EQ(check_trailer(trailer, a.size()), DirectoryStatus::ok);

    // The table ends where the trailer begins, so it starts at 40 - 8 - 30 = 2, right behind the
    // payload "hi".
    const unsigned char* table = bytes(a) + a.size() - 8 - trailer.table_size;
    EXPECT_EQ(check_table(table, trailer.table_size, trailer.entry_count), DirectoryStatus::ok);
    EntryRecord r = decode_record(table);
    EXPECT_EQ(r.data_offset, 0u);
    EXPECT_EQ(r.stored_size, 2u);
    EXPECT_EQ(r.unpacked_size, 2u);
    EXPECT_EQ(r.name_length, 7u);
    // The decoded name is a pointer into the table just past the 16-byte header, so a record is
    // usable only while the table's bytes are. Its length counts UTF-16 units: 16 + 2 x 7 = 30.
    EXPECT_EQ(r.name, table + 16);
    EXPECT_EQ(record_size(r), 30u);
}

TEST(ArchiveLayout, RecordsAtUnalignedOffsetsAndHighDataOffsets) {
    // An odd name length moves the second record 2 bytes off the 4-byte grid; the table is
    // also copied to an odd address so no field is ever aligned.
    PakEntry first = stored_entry("abc", "x");
    PakEntry second = stored_entry("d", "yz");
    first.data_offset = 0x80000000u;
    second.data_offset = 0xFFFFFFFFu;
    std::string dir = testsupport::build_directory({first, second});
    std::string shifted = " " + dir;
    const unsigned char* table = bytes(shifted) + 1;
    // `dir` also carries the 8-byte trailer, which is no part of the table: 22 + 18 = 40 bytes
    // remain. This must hold before the records are decoded, hence ASSERT.
    ASSERT_EQ(check_table(table, static_cast<std::uint32_t>(dir.size() - 8), 2), DirectoryStatus::ok);

    EntryRecord a = decode_record(table);
    EXPECT_EQ(a.data_offset, 0x80000000u);
    EXPECT_EQ(record_size(a), 22u);
    EXPECT_EQ(record_size(a) % 4, 2u);
    EntryRecord b = decode_record(table + record_size(a));
    EXPECT_EQ(b.data_offset, 0xFFFFFFFFu);
    EXPECT_EQ(b.stored_size, 2u);
    EXPECT_EQ(b.name_length, 1u);
    EXPECT_EQ(b.name[0], 'd');
    // Widened without sign: 4 GiB - 1 plus the payload reaches past 4 GiB, not below zero.
    EXPECT_TRUE(payload_inside(b, 0x100000001ull));
    // The payload ends at 0xFFFFFFFF + 2 = 0x100000001, so that bound just admits it and one byte
    // less does not.
    EXPECT_FALSE(payload_inside(b, 0x100000000ull));
}

struct SizeRow {
    std::uint32_t stored_size, unpacked_size, expected_length;
    bool compressed;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// `SizeRow`.
void PrintTo(const SizeRow& row, std::ostream* os) { *os << row.stored_size << "/" << row.unpacked_size; }

class PayloadRule : public ::testing::TestWithParam<SizeRow> {};

// Only the two sizes are set, so neither function may depend on another field of the record.
TEST_P(PayloadRule, LengthAndCompressionFollowFromTheSizes) {
    EntryRecord r;
    r.stored_size = GetParam().stored_size;
    r.unpacked_size = GetParam().unpacked_size;
    EXPECT_EQ(payload_length(r), GetParam().expected_length);
    EXPECT_EQ(is_compressed(r), GetParam().compressed);
}

// An entry is compressed only when both sizes are nonzero and differ, even if the stored one is
// larger (100 against 9). A zero stored size gives way to the unpacked size, so 0 and 7 mean 7
// plain bytes.
INSTANTIATE_TEST_SUITE_P(Sizes, PayloadRule, ::testing::Values(
    SizeRow{0, 0, 0, false},
    SizeRow{0, 7, 7, false},
    SizeRow{9, 0, 9, false},
    SizeRow{9, 9, 9, false},
    SizeRow{9, 100, 9, true},
    SizeRow{100, 9, 100, true},
    SizeRow{0xFFFFFFFFu, 0xFFFFFFFEu, 0xFFFFFFFFu, true}));

// `file_size` is only claimed; no such file is built. Where the trailer passes, `table` must
// really hold `table_size` bytes, because `check_table` is then given them.
struct DirectoryRow {
    const char* what;
    std::uint64_t file_size;
    std::uint32_t entry_count, table_size;
    std::string table;
    DirectoryStatus expected;
};

void PrintTo(const DirectoryRow& row, std::ostream* os) { *os << row.what; }

// `name_length` goes into the header low byte first, while `name_bytes` sets how many bytes really
// follow, so a record can claim a name it does not hold.
std::string record(std::uint32_t name_length, std::size_t name_bytes) {
    std::string r(16, '\0');
    r[12] = static_cast<char>(name_length);
    r[13] = static_cast<char>(name_length >> 8);
    r[14] = static_cast<char>(name_length >> 16);
    r[15] = static_cast<char>(name_length >> 24);
    return r + std::string(name_bytes, 'n');
}

class DirectoryCheck : public ::testing::TestWithParam<DirectoryRow> {};

TEST_P(DirectoryCheck, RefusesDirectoriesThatDoNotFit) {
    const DirectoryRow& row = GetParam();
    ArchiveTrailer trailer{row.entry_count, row.table_size};
    DirectoryStatus status = check_trailer(trailer, row.file_size);
    // The table is looked at only after its size has been checked against the file; rows refused
    // earlier can leave it empty.
    if (status == DirectoryStatus::ok)
        status = check_table(bytes(row.table), row.table_size, row.entry_count);
    EXPECT_EQ(status, row.expected) << row.what;
}

// Sizes sit on the boundaries: a 40-byte file has 32 bytes before its trailer, so a table of 33 is
// refused. In the wrapping row, 2 x 0x80000001 is 0x100000002, which 32-bit arithmetic cuts to 2;
// 16 + 2 would then seem to fit the 18-byte table.
INSTANTIATE_TEST_SUITE_P(Cases, DirectoryCheck, ::testing::Values(
    DirectoryRow{"eight zero bytes", 8, 0, 0, "", DirectoryStatus::ok},
    DirectoryRow{"empty file", 0, 0, 0, "", DirectoryStatus::too_short},
    DirectoryRow{"seven bytes", 7, 0, 0, "", DirectoryStatus::too_short},
    DirectoryRow{"table larger than the file", 40, 1, 33, "", DirectoryStatus::table_too_large},
    DirectoryRow{"table of 4 GiB - 1", 40, 1, 0xFFFFFFFFu, "", DirectoryStatus::table_too_large},
    DirectoryRow{"table exactly before the trailer", 24, 1, 16, record(0, 0), DirectoryStatus::ok},
    DirectoryRow{"count of 4 294 967 295", 24, 0xFFFFFFFFu, 16, record(0, 0), DirectoryStatus::records_overrun},
    DirectoryRow{"header cut short", 23, 1, 15, record(0, 0).substr(0, 15), DirectoryStatus::records_overrun},
    DirectoryRow{"name runs past the table", 25, 1, 17, record(1, 1), DirectoryStatus::records_overrun},
    DirectoryRow{"2 x name_length wraps 32 bits", 26, 1, 18, record(0x80000001u, 2), DirectoryStatus::records_overrun},
    DirectoryRow{"spare bytes after the records", 30, 1, 22, record(1, 2) + "....", DirectoryStatus::ok}));

}  // namespace
