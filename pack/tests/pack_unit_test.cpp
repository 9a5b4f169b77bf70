// The packing core: how payloads are stored, the 32-bit limits, entry names under the
// encodings users run with, the order of files, and JSON escaping.
#include <gtest/gtest.h>
#include <zlib.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstring>
#include <map>
#include <clocale>
#include <random>
#include <string>
#include <vector>

#include "archive.h"
#include "archive_writer.h"
#include "create.h"
#include "data.h"
#include "deflate.h"
#include "entry.h"
#include "foreign_files.h"
#include "foreign_format.h"
#include "inspect.h"
#include "json.h"
#include "locale_guard.h"
#include "pak_writer.h"
#include "path_patterns.h"
#include "update.h"
#include "verdict.h"
#include "platform.h"
#include "scratch.h"

namespace {

using testsupport::noise;
using testsupport::utf16;
using testsupport::ScratchDir;


// What the extractor makes of a packed payload, decided by the record's sizes alone.
std::string read_back(const Payload& p) {
    // The record carries nothing but the two sizes, so the checks below prove that those alone
    // tell a stored payload from a compressed one. A pair of equal sizes has to mean stored, which
    // rules out a compressed payload exactly as long as its contents.
    EntryRecord record;
    record.stored_size = p.stored_size;
    record.unpacked_size = p.unpacked_size;
    std::string stored(reinterpret_cast<const char*>(p.data), p.size);
    EXPECT_EQ(payload_length(record), p.size);
    EXPECT_EQ(is_compressed(record), p.compressed);
    if (!is_compressed(record)) return stored;
    std::string out(record.unpacked_size, '\0');
    // length goes in as the room in out and comes back as the number of bytes inflated. The resize
    // then makes a short result show up as a shorter string in the caller's comparison, not as
    // trailing zeros.
    std::size_t length = out.size();
    EXPECT_TRUE(inflate_payload(p.data, p.size, reinterpret_cast<unsigned char*>(&out[0]), &length));
    out.resize(length);
    return out;
}

// Another format is named only on the marks that make it that format: a zip's start and its
// end record at the file's end, a tar's header and its blocks, the first bytes of the rest.
TEST(ForeignFormat, IsToldByItsMarksAtBothEnds) {
    struct Row {
        const char* label;
        std::string file;
        ForeignFormat format;
    };
    const std::string zip = testsupport::tiny_zip("a.txt", "hello");
    const std::string tar = testsupport::tiny_tar("a.txt", "hello");
    // Literals with zero bytes inside pass their length, since std::string would otherwise stop at
    // the first zero. The xz mark is split after \xFD, as a hex escape takes in every hex digit
    // that follows and would swallow the 7. Several rows differ from a good file by a single byte
    // at one end, so a check of the start alone would fail them.
    for (const Row& row : std::vector<Row>{
             {"Zip", zip, ForeignFormat::zip},
             {"ZipWithAComment", testsupport::tiny_zip("a.txt", "hello", "PK\x05\x06 in a comment"), ForeignFormat::zip},
             {"ZipWithABytePastItsEnd", zip + "x", ForeignFormat::none},
             {"ZipCutShort", zip.substr(0, zip.size() - 1), ForeignFormat::none},
             {"AZipEndWithoutAStart", "xx" + zip, ForeignFormat::none},
             {"Tar", tar, ForeignFormat::tar},
             {"TarWithABytePastItsBlocks", tar + "x", ForeignFormat::none},
             {"Gzip", testsupport::gzip_of("hello"), ForeignFormat::gzip},
             {"SevenZip", std::string("7z\xBC\xAF\x27\x1C\0\x04", 8) + std::string(30, '\0'), ForeignFormat::seven_zip},
             {"Rar", std::string("Rar!\x1A\x07\x01\0", 8), ForeignFormat::rar},
             {"Xz", std::string("\xFD" "7zXZ\0\0\x04", 8), ForeignFormat::xz},
             {"Bzip2", "BZh91AY&SY" + std::string(20, 'x'), ForeignFormat::bzip2},
             {"NotQuiteBzip2", "BZh01AY&SY" + std::string(20, 'x'), ForeignFormat::none},
             {"AZlibStream", testsupport::zlib_compress("hello"), ForeignFormat::none},
             {"Nothing", "", ForeignFormat::none},
         }) {
        const std::string_view head = std::string_view(row.file).substr(0, head_bytes);
        // A file no longer than tail_bytes is its own tail. Without the comparison the unsigned
        // subtraction would wrap to a huge offset and substr would throw. For such short files
        // head and tail overlap, and the true size is passed separately.
        const std::string_view tail =
            std::string_view(row.file).substr(row.file.size() > tail_bytes ? row.file.size() - tail_bytes : 0);
        EXPECT_EQ(foreign_format(head, tail, row.file.size()), row.format) << row.label;
    }
    // Every cut of a zip is judged without reading past what it is given.
    for (std::size_t size = 0; size <= zip.size(); ++size) {
        // The same view serves as head and tail. The loop runs from the empty file up to the whole
        // zip, and only that last size may be called a zip.
        const std::string_view cut = std::string_view(zip).substr(0, size);
        EXPECT_EQ(foreign_format(cut, cut, size), size == zip.size() ? ForeignFormat::zip : ForeignFormat::none) << size;
    }
}

// judge_entry's order and its one rule for an empty payload; components of more than 8 bytes
// stand for what the file system refuses.
TEST(JudgeEntry, DecidesInTolvanesOrder) {
    struct Row {
        const char* path;
        std::uint32_t data_offset, stored_size, unpacked_size;
        Verdict verdict;
    };
    const std::uint64_t archive_size = 1000;
    // The rows keep a bare pointer into this string, so it has to outlive them. At 4096 bytes it
    // is one longer than the longest name that EntryNames accepts.
    const std::string too_long(4096, 'n');
    // With 1000 bytes of archive, 2 bytes at 998 end exactly at the limit and fit, while at 999
    // they would end at 1001. A stored size of 0 with an unpacked size of 2 still counts as 2
    // bytes. Rows with two faults fix the order: a path leaving the directory or a name too long
    // is reported before a payload outside the archive, and that comes before a name that is no
    // file name.
    const Row rows[] = {
        {"a/b.txt", 0, 2, 2, Verdict::written},
        {"a/b.txt", 998, 2, 2, Verdict::written},
        {"a/b.txt", 999, 2, 2, Verdict::payload_outside},
        {"a/b.txt", 999, 0, 2, Verdict::payload_outside},
        {"a/b.txt", 0xFFFFFFFFu, 0, 0, Verdict::written},  // nothing of it is read
        {"../b.txt", 5000, 2, 2, Verdict::outside_directory},
        {too_long.c_str(), 5000, 2, 2, Verdict::name_too_long},
        {"", 5000, 2, 2, Verdict::payload_outside},
        {"", 0, 0, 0, Verdict::not_a_file_name},
        {"d/", 0, 0, 0, Verdict::not_a_file_name},
        {"d/.", 0, 0, 0, Verdict::not_a_file_name},
        {"d/./e", 0, 0, 0, Verdict::written},
        {"d/123456789/e", 0, 0, 0, Verdict::component_too_long},
        {"../123456789/", 0, 0, 0, Verdict::outside_directory},
    };
    VerdictOptions options;
    // The name of 4096 bytes would fail this test too, yet its row expects name_too_long, so the
    // length of the whole name is judged before its components. In the other rows only 123456789,
    // with 9 bytes, is refused.
    options.component_too_long = [](std::string_view component) { return component.size() > 8; };
    for (const Row& row : rows) {
        // The path is cut to 20 characters to keep the overlong name out of the failure message.
        // The offset tells rows with the same path apart.
        SCOPED_TRACE(std::string(row.path).substr(0, 20) + " at " + std::to_string(row.data_offset));
        EntryRecord record;
        record.data_offset = row.data_offset;
        record.stored_size = row.stored_size;
        record.unpacked_size = row.unpacked_size;
        ConvertedName name;
        name.path = row.path;
        EXPECT_EQ(judge_entry(record, name, archive_size, options), row.verdict);
    }
}

// Sizes around the point where the stream stops being smaller, with contents from pure
// noise to highly repetitive, at every level: the sizes must always read back as meant.
TEST(PayloadPacker, EveryPayloadReadsBackAsItsContents) {
    // One packer serves every combination, so whatever it keeps between calls is exercised with
    // sizes going up and down and with changing levels.
    PayloadPacker packer;
    for (int level : {store_only, 0, 1, 6, 9}) {
        for (std::size_t size : {0, 1, 2, 3, 7, 8, 9, 10, 11, 12, 13, 16, 64, 200, 4096}) {
            for (std::size_t repeat : {1, 2, 8, 100000}) {
                std::string contents = noise(size, static_cast<unsigned>(size + repeat));
                // Copying in place works because i % repeat is never above i, so the first repeat
                // bytes stay as they were. A repeat of 1 makes all bytes equal, and 100000 is
                // beyond the largest size, which leaves the noise untouched.
                for (std::size_t i = 0; i < size; ++i) contents[i] = contents[i % repeat];
                Payload p = packer.pack(reinterpret_cast<const unsigned char*>(contents.data()),
                                        contents.size(), level);
                SCOPED_TRACE("level " + std::to_string(level) + ", " + std::to_string(size) +
                             " bytes, repeat " + std::to_string(repeat));
                EXPECT_EQ(p.unpacked_size, size);
                if (p.compressed) {
                    // A stream that saves nothing is not worth keeping, and one of equal length
                    // could not be told from stored contents by its sizes. Hence strictly less.
                    EXPECT_LT(p.stored_size, p.unpacked_size);
                } else {
                    EXPECT_EQ(p.stored_size, p.unpacked_size);
                }
                // Level 0 makes a valid stream without compressing, so its framing makes it longer
                // than the contents and pack falls back to storing them.
                if (level == store_only || level == 0) {
                    EXPECT_FALSE(p.compressed);
                }
                EXPECT_EQ(read_back(p), contents);
                // store_only asks for no stream at all, so there is no level to hand to compress.
                // p has been read back by now, before the same packer is used again.
                if (level == store_only) continue;
                // An entry that must stay compressed does, whatever its contents.
                Payload forced = packer.compress(reinterpret_cast<const unsigned char*>(contents.data()),
                                                 contents.size(), level);
                // Empty contents stay uncompressed even when forced. For a single byte the forced
                // stream is longer than the contents, since a zlib header and checksum alone take
                // 6 bytes; read_back still has to recognise it as compressed.
                EXPECT_EQ(forced.compressed, size > 0);
                EXPECT_EQ(read_back(forced), contents);
            }
        }
    }
}

// Data of every kind, split into pieces of every kind: zlib's uncompress must give back each
// byte, whatever made the stream.
std::vector<std::string> varied_data() {
    // The first four are the extremes: nothing, one byte, one long run, and noise of 70000 bytes,
    // which is more than the 65535 that a single stored deflate block can hold.
    std::vector<std::string> data = {"", "a", std::string(100000, 'x'), noise(70000, 4)};
    std::string text, runs, mixed;
    // 7919 shares no factor with 1000, so the numbers go through all thousand values in a
    // scattered order before they repeat. A line has at most 20 bytes, so a repeat lies under
    // 20000 bytes back, within deflate's window of 32768.
    for (int i = 0; text.size() < 300000; ++i) text += "line " + std::to_string(i * 7919 % 1000) + " of the log\n";
    // Runs have 0 to 299 bytes, so some go past 258, the longest match deflate can express, and
    // have to be split.
    std::mt19937 random(5);
    while (runs.size() < 200000) runs += std::string(random() % 300, static_cast<char>(random()));
    // Pieces of text and noise take turns, so a compressor has to switch between matching and
    // giving up within one stream. The last slice of text starts at 38000, far from the end, and
    // so each has its full 7000 bytes.
    for (int i = 0; i < 40; ++i) mixed += i % 2 ? noise(5000, static_cast<unsigned>(i)) : text.substr(i * 1000, 7000);
    data.push_back(text);
    data.push_back(runs);
    data.push_back(mixed);
    return data;
}

// One byte more than expected is allowed for, so a stream that yields too much comes back longer
// and fails the comparison, and empty data still has a buffer. On an error the message takes the
// place of the data, which makes the caller's EXPECT_EQ fail and print zlib's code.
std::string inflate_with_zlib(const std::string& stream, std::size_t size) {
    std::string out(size + 1, '\0');
    uLongf length = static_cast<uLongf>(out.size());
    const int result = uncompress(reinterpret_cast<Bytef*>(&out[0]), &length,
                                  reinterpret_cast<const Bytef*>(stream.data()), static_cast<uLong>(stream.size()));
    if (result != Z_OK) return "uncompress failed with " + std::to_string(result);
    out.resize(length);
    return out;
}

TEST(Deflate, EveryStreamInflatesWithZlibToTheExactBytes) {
    for (const std::string& data : varied_data()) {
        const auto* bytes = reinterpret_cast<const unsigned char*>(data.data());
        // The top level is asked for at run time, because it may lie above zlib's 9.
        for (int level = 0; level <= highest_level(); ++level) {
            SCOPED_TRACE(std::to_string(data.size()) + " bytes at level " + std::to_string(level));
            std::vector<unsigned char> out(whole_bound(data.size()));
            const std::size_t n = compress_whole(bytes, data.size(), level, out.data(), out.size());
            // Even empty data needs a header and a checksum, so a length of 0 can only mean that
            // compress_whole failed. The assertion stops the test before the bytes of out are used
            // as a stream.
            ASSERT_GT(n, 0u);
            EXPECT_EQ(inflate_with_zlib(std::string(out.begin(), out.begin() + n), data.size()), data);
            // Compressing in pieces is tried at levels 0 to 9 only.
            if (level > 9) continue;
            // 1000 cuts the data into many pieces far smaller than the window, 32768 is exactly
            // the window, and 65537 is one more than 64 KiB. Data shorter than a piece, such as
            // the empty string, tests the case of a single piece. The pieces have to join into one
            // stream that uncompress accepts.
            for (std::size_t piece : {1000, 32768, 65537}) {
                std::vector<unsigned char> stream = compress_in_pieces(bytes, data.size(), piece, level);
                EXPECT_EQ(inflate_with_zlib(std::string(stream.begin(), stream.end()), data.size()), data) << piece;
            }
        }
    }
}

TEST(PayloadPacker, CompressesWhatShrinksAndStoresWhatDoesNot) {
    PayloadPacker packer;
    std::string text(100000, 'x');
    std::string random = noise(100000, 1);
    Payload t = packer.pack(reinterpret_cast<const unsigned char*>(text.data()), text.size(), 9);
    EXPECT_TRUE(t.compressed);
    EXPECT_LT(t.size, 1000u);
    Payload r = packer.pack(reinterpret_cast<const unsigned char*>(random.data()), random.size(), 9);
    EXPECT_FALSE(r.compressed);
    // Stored contents are not copied: the payload points at the caller's own bytes, so it is valid
    // only as long as they are.
    EXPECT_EQ(r.data, reinterpret_cast<const unsigned char*>(random.data()));
}

// p receives the payload with its pointer into memory held elsewhere; the returned string is a
// separate copy of the bytes.
std::string packed(const std::string& contents, int level, PayloadPacker& packer, Payload& p) {
    p = packer.pack(reinterpret_cast<const unsigned char*>(contents.data()), contents.size(), level);
    return std::string(reinterpret_cast<const char*>(p.data), p.size);
}

// The writer's output is read by the extractor's own checks and loader.
TEST(ArchiveWriter, WritesPayloadsThenTheTableThenTheTrailer) {
    testsupport::ScratchDir scratch;
    // The four entries cover contents that compress, contents that are empty, noise that is
    // stored, and 3 bytes that are too few to shrink.
    const std::vector<std::pair<std::u16string, std::string>> entries = {
        {u"a\\b.txt", std::string(5000, 'a')}, {u"empty", ""}, {u"x", noise(300, 3)}, {u"odd", "abc"}};
    {
        platform::FileHandle out = platform::create_for_writing(scratch / "w.pak");
        ASSERT_NE(out, platform::invalid_file);
        ArchiveWriter writer(out);
        PayloadPacker packer;
        for (const auto& [name, contents] : entries) {
            Payload p;
            packed(contents, 9, packer, p);
            ASSERT_EQ(writer.add(name, p), WriteStatus::ok);
        }
        // The table and the trailer are only complete after finish, so it has to follow the last
        // add and come before the file is closed and read.
        ASSERT_EQ(writer.finish(), WriteStatus::ok);
        EXPECT_EQ(writer.entry_count(), entries.size());
        platform::close_file(out);
    }
    const std::string archive = testsupport::read_file(scratch / "w.pak");
    const auto* bytes = reinterpret_cast<const unsigned char*>(archive.data());
    // Reading starts from the end, because only the trailer tells how long the table is. Its check
    // has to pass before table_size is subtracted to find the table, and the table's check before
    // the records are walked.
    ArchiveTrailer trailer = decode_trailer(bytes + archive.size() - trailer_size);
    ASSERT_EQ(check_trailer(trailer, archive.size()), DirectoryStatus::ok);
    ASSERT_EQ(trailer.entry_count, entries.size());
    const unsigned char* table = bytes + archive.size() - trailer_size - trailer.table_size;
    ASSERT_EQ(check_table(table, trailer.table_size, trailer.entry_count), DirectoryStatus::ok);

    platform::FileHandle in = platform::open_for_reading(scratch / "w.pak");
    EntryLoader loader;
    std::uint64_t end_of_payloads = 0;
    for (const auto& [name, contents] : entries) {
        EntryRecord record = decode_record(table);
        // Each record says how long it is, so the next one is found only by stepping over this
        // one.
        table += record_size(record);
        EXPECT_EQ(decode_name(record), name);
        EntryOutput output;
        ASSERT_EQ(loader.load(in, archive.size(), record, output), LoadStatus::ok);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(output.data), output.size), contents);
        // Payloads lie back to back from offset 0 in the order of the entries. An empty one adds
        // nothing, so "x" starts at the same offset that "empty" records.
        EXPECT_EQ(record.data_offset, end_of_payloads);
        end_of_payloads += payload_length(record);
    }
    platform::close_file(in);
    // Payloads, table and trailer together account for every byte, so there is no gap and nothing
    // after the trailer.
    EXPECT_EQ(end_of_payloads + trailer.table_size + trailer_size, archive.size());
}

// Linux's /dev/full can be opened for writing but fails each write with ENOSPC. The failure is
// expected from add itself, not later from finish, and error has to keep the system's code.
TEST(ArchiveWriter, ReportsAFullDevice) {
    platform::FileHandle out = platform::create_for_writing("/dev/full");
    if (out == platform::invalid_file) GTEST_SKIP() << "no /dev/full here";
    ArchiveWriter writer(out);
    PayloadPacker packer;
    Payload p;
    packed(noise(1000, 4), 9, packer, p);
    EXPECT_EQ(writer.add(u"x", p), WriteStatus::write_failed);
    EXPECT_EQ(writer.error(), ENOSPC);
    platform::close_file(out);
}

struct FitRow {
    std::uint64_t position, payload_length, unpacked_size;
    FitStatus expected;
};

TEST(Limits, PayloadsStartBelowFourGibAndSizesStayBelowIt) {
    const std::uint64_t four_gib = 0x100000000ull;
    // An offset is limited to 32 bits but the end of the payload is not: one of 4 GiB - 1 bytes
    // may start at 4 GiB - 1, so an archive can grow to almost 8 GiB. The last row packs to 10
    // bytes and is still refused, because its unpacked size has to fit as well.
    for (const FitRow& row : std::vector<FitRow>{
             {0, 0, 0, FitStatus::ok},
             {four_gib - 1, 1, 1, FitStatus::ok},
             {four_gib - 1, four_gib - 1, four_gib - 1, FitStatus::ok},
             {four_gib, 1, 1, FitStatus::offset_too_large},
             {four_gib, 0, 0, FitStatus::ok},  // an empty payload is never read
             {four_gib * 3, 0, 0, FitStatus::ok},
             {0, four_gib, four_gib, FitStatus::entry_too_large},
             {0, 10, four_gib, FitStatus::entry_too_large},
         }) {
        EXPECT_EQ(check_entry_fits(row.position, row.payload_length, row.unpacked_size), row.expected)
            << row.position << " " << row.payload_length << " " << row.unpacked_size;
    }
}

struct NameRow {
    // This becomes part of the test's name, so it has to be unique and may hold only letters,
    // digits and underscores.
    const char* label;
    const char* locale;
    std::vector<std::string> components;  // narrow, in the locale's encoding
    char16_t separator;
    NameStatus status;
    std::u16string units;  // checked when status is ok
};

// GoogleTest finds this through the namespace of NameRow and prints the label on a failure.
// Without it the raw bytes of the row would be dumped.
void PrintTo(const NameRow& row, std::ostream* os) { *os << row.label; }

class EntryNames : public ::testing::TestWithParam<NameRow> {};

TEST_P(EntryNames, AreWhatTheExtractorWritesBack) {
    const NameRow& row = GetParam();
    // The components are bytes in the row's encoding, so the locale has to be set before
    // make_entry_name converts them.
    USE_LOCALE(row.locale);
    EntryName name = make_entry_name(row.components, row.separator);
    EXPECT_EQ(name.status, row.status);
    if (row.status == NameStatus::ok) {
        EXPECT_EQ(name.units, row.units);
    }
}

const std::string long_component(4096, 'n');

// The limit counts separators: 2047 + 1 + 2047 is 4095 and fits, one byte more does not. A
// backslash inside a component is refused whatever the separator, since it would come back as a
// directory. A drive is a letter and a colon at the very start, so "dC:x" passes. The literal
// "a\x5C" "b" is split because b is a hex digit and would join the escape.
INSTANTIATE_TEST_SUITE_P(Rows, EntryNames, ::testing::Values(
    NameRow{"plain", "C.UTF-8", {"a.txt"}, u'\\', NameStatus::ok, u"a.txt"},
    NameRow{"japanese_utf8", "C.UTF-8", {"データ", "画像", "x.bin"}, u'\\', NameStatus::ok, utf16("データ\\画像\\x.bin")},
    NameRow{"slash_separator", "C.UTF-8", {"a", "b"}, u'/', NameStatus::ok, u"a/b"},
    NameRow{"c_locale_is_utf8", "C", {"é"}, u'\\', NameStatus::ok, utf16("é")},  // the C locale's names are UTF-8
    NameRow{"invalid_byte", "C.UTF-8", {"bad\xFF"}, u'\\', NameStatus::not_convertible, u""},
    NameRow{"cut_character", "C.UTF-8", {"cut\xE3\x83"}, u'\\', NameStatus::not_convertible, u""},
    NameRow{"backslash_in_a_name", "C.UTF-8", {"a\\b"}, u'\\', NameStatus::altered, u""},
    NameRow{"backslash_below_a_directory", "C.UTF-8", {"d", "a\\b"}, u'/', NameStatus::altered, u""},
    NameRow{"drive_letter", "C.UTF-8", {"C:x"}, u'\\', NameStatus::outside_directory, u""},
    NameRow{"drive_letter_directory", "C.UTF-8", {"C:x", "y"}, u'\\', NameStatus::outside_directory, u""},
    NameRow{"drive_colon_alone", "C.UTF-8", {"d:"}, u'\\', NameStatus::outside_directory, u""},
    NameRow{"colon_inside", "C.UTF-8", {"dC:x"}, u'\\', NameStatus::ok, u"dC:x"},
    NameRow{"longest_name", "C.UTF-8", {std::string(4095, 'n')}, u'\\', NameStatus::ok, std::u16string(4095, u'n')},
    NameRow{"one_byte_too_long", "C.UTF-8", {long_component}, u'\\', NameStatus::too_long, u""},
    NameRow{"two_components_at_the_limit", "C.UTF-8", {std::string(2047, 'a'), std::string(2047, 'b')}, u'\\', NameStatus::ok,
            std::u16string(2047, u'a') + u"\\" + std::u16string(2047, u'b')},
    NameRow{"two_components_one_too_long", "C.UTF-8", {std::string(2047, 'a'), std::string(2048, 'b')}, u'\\', NameStatus::too_long, u""},
    // ソ ends in the byte of "\"; the extractor keeps it whole, so the name survives.
    NameRow{"sjis_so_keeps_its_second_byte", "ja_JP.SJIS", {"\x83\x5C", "x.bin"}, u'\\', NameStatus::ok, utf16("ソ\\x.bin")},
    NameRow{"sjis_slash_separator", "ja_JP.SJIS", {"\x89\xE6\x91\x9C", "x.bin"}, u'/', NameStatus::ok, utf16("画像/x.bin")},
    // A lone 0x5C byte reads as the yen sign, which the extractor writes back as a separator.
    NameRow{"sjis_yen_sign", "ja_JP.SJIS", {"a\x5C" "b"}, u'\\', NameStatus::altered, u""},
    NameRow{"sjis_cut_character", "ja_JP.SJIS", {"\x83"}, u'\\', NameStatus::not_convertible, u""},
    NameRow{"latin1", "en_US.ISO-8859-1", {"\xE9t\xE9", "x"}, u'\\', NameStatus::ok, utf16("été\\x")}),
    [](const auto& info) { return std::string(info.param.label); });

// Every truncation and every flipped byte of a small archive: list and test end with a result,
// visit no more entries than the directory holds, and read nothing out of bounds.
TEST(Inspect, SurvivesEveryTruncationAndFlippedByte) {
    USE_LOCALE("C.UTF-8");
    const std::string valid = testsupport::build_pak({
        testsupport::compressed_entry("dir\\sub/packed.txt", std::string(2000, 'a') + "tail"),
        testsupport::stored_entry("dir/plain.txt", "stored bytes"),
        testsupport::stored_entry("empty", ""),
        testsupport::stored_by_unpacked_size("名前.bin", "\x01\x02\x03\x04"),
    });
    std::vector<std::string> variants;
    // The cuts run from the empty file to one byte short of the whole, so none of the variants is
    // the valid archive.
    for (std::size_t n = 0; n < valid.size(); ++n) variants.push_back(valid.substr(0, n));
    for (std::size_t i = 0; i < valid.size(); ++i) {
        std::string flipped = valid;
        flipped[i] = static_cast<char>(flipped[i] ^ 0xFF);
        variants.push_back(flipped);
    }
    testsupport::ScratchDir scratch;
    const std::string path = scratch / "a.pak";
    for (const std::string& archive : variants) {
        testsupport::write_file(path, archive);
        for (InspectMode mode : {InspectMode::list, InspectMode::test}) {
            std::uint32_t visits = 0;
            InspectResult r = inspect_archive(path, mode, [&](const EntryReport&) { ++visits; });
            // Visits are all or nothing. When the archive as a whole is rejected the callback must
            // not have run at all, so the directory has to be checked before the first entry is
            // reported.
            EXPECT_EQ(visits, r.status == ArchiveStatus::ok ? r.entry_count : 0u);
            EXPECT_LE(r.problems, visits);
        }
    }
    // The control run: it shows that the variants were made from an archive that is itself in
    // order, with all four entries passing the test mode.
    testsupport::write_file(path, valid);
    InspectResult intact = inspect_archive(path, InspectMode::test, [](const EntryReport& e) {
        EXPECT_EQ(e.state, EntryState::ok) << e.path;
    });
    EXPECT_EQ(intact.status, ArchiveStatus::ok);
    EXPECT_EQ(intact.entry_count, 4u);
}

TEST(Order, IsByteWiseOnTheSlashJoinedPath) {
    // "a.txt", "a/b" and "a0" stand in this order because . / and 0 are the bytes 0x2E, 0x2F and
    // 0x30. The names that start with 0xC3 and 0xE3 come last, which needs bytes compared as
    // unsigned: as signed chars they would be negative and come first.
    std::vector<std::string> sorted = {"A", "B/x", "a", "a.txt", "a/b", "a0", "b", "\xC3\xA9", "\xE3\x83\x87"};
    for (std::size_t i = 0; i + 1 < sorted.size(); ++i) {
        EXPECT_TRUE(comes_before(sorted[i], sorted[i + 1])) << sorted[i] << " < " << sorted[i + 1];
        EXPECT_FALSE(comes_before(sorted[i + 1], sorted[i]));
    }
    // A path does not come before itself, which std::sort requires of its comparison.
    EXPECT_FALSE(comes_before("a", "a"));
}

TEST(Json, EscapesEverythingButPrintableAscii) {
    EXPECT_EQ(json_string(u"plain.txt"), "\"plain.txt\"");
    EXPECT_EQ(json_string(u"q\"b\\s/"), "\"q\\\"b\\\\s/\"");
    // The length of 8 is given because the text has a zero in the middle, where the constructor
    // would otherwise stop.
    EXPECT_EQ(json_string(std::u16string(u"n\nt\tz\0e\x7F", 8)), "\"n\\nt\\tz\\u0000e\\u007f\"");
    EXPECT_EQ(json_string(utf16("データ")), "\"\\u30c7\\u30fc\\u30bf\"");
    // A character above U+FFFF is written as its two surrogates. A surrogate without its partner,
    // as in the next check, becomes U+FFFD, so the output is valid JSON either way.
    EXPECT_EQ(json_string(utf16("\xF0\x9F\x98\x80")), "\"\\ud83d\\ude00\"");
    EXPECT_EQ(json_string(u"x\xD800y\xDC00"), "\"x\\ufffdy\\ufffd\"");
    EXPECT_EQ(hex_bytes("a\xFF\x01"), "61ff01");
}

TEST(Json, NarrowNamesAreReadInTheLocaleEncoding) {
    {
        USE_LOCALE("C.UTF-8");
        EXPECT_EQ(json_string_narrow("\xC3\xA9/x"), "\"\\u00e9/x\"");
        // Each byte that cannot be decoded gives one U+FFFD: one for 0xFF and two for the cut
        // character at the end. The letter b between them survives, so decoding resumes right
        // after a bad byte.
        EXPECT_EQ(json_string_narrow("a\xFF" "b\xE3\x83"), "\"a\\ufffdb\\ufffd\\ufffd\"");
    }
    USE_LOCALE("ja_JP.SJIS");
    EXPECT_EQ(json_string_narrow("\x83\x5C\\x"), "\"\\u30bd\\u00a5x\"");
}

TEST(Patterns, MatchTheLastComponentOrTheWholePath) {
    struct Row {
        const char* pattern;
        const char* path;
        bool matches;
    };
    USE_LOCALE("C.UTF-8");
    for (const Row& r : std::vector<Row>{
             {"Thumbs.db", "Thumbs.db", true}, {"Thumbs.db", "a/b/Thumbs.db", true},
             {"Thumbs.db", "a/Thumbs.dbx", false}, {"*~", "src/main.c~", true}, {"*~", "src/main.c", false},
             {"*.png", "a/b.png", true}, {"*.png", "a.png/b", false}, {"a/*.png", "a/b/c.png", false},
             {"a/*/c.png", "a/b/c.png", true}, {"a/*", "a/b", true}, {"a/*", "b/a/c", false},
             {"?.txt", "é.txt", true}, {"?.txt", "ab.txt", false}, {"[a-c]*", "bee", true},
             {"[!a-c]*", "bee", false}, {"[!a-c]*", "dee", true}, {"[]]", "]", true}, {"[ab", "[ab", true},
             {"*", "", true}, {"", "a", false}, {"a*b*c", "aXbYc", true}, {"a*b*c", "aXbY", false},
             {"データ/*", "データ/空.dat", true}, {"*.[Oo][Gg][Gg]", "x/voice.OGG", true}}) {
        EXPECT_EQ(matches_pattern(r.pattern, r.path), r.matches) << r.pattern << " against " << r.path;
    }
}

// What the walk found is opened only when it is still a regular file; links are never
// followed, a FIFO is not waited for, and paths below the root may be as long as names go.
TEST(OpenBelow, OpensOnlyARegularFile) {
    ScratchDir scratch;
    testsupport::make_dirs(scratch / "root/d");
    testsupport::write_file(scratch / "root/d/file", "contents");
    testsupport::write_file(scratch / "outside", "outside");
    // The target exists, so the link is refused for being a link and not because it leads nowhere.
    // dlink does the same for a directory in the middle of a path.
    ASSERT_EQ(symlink("../../outside", (scratch / "root/d/link").c_str()), 0);
    ASSERT_EQ(symlink("d", (scratch / "root/dlink").c_str()), 0);
    // Nothing ever writes to this FIFO, so a plain blocking open for reading would hang the test.
    ASSERT_EQ(mkfifo((scratch / "root/d/fifo").c_str(), 0644), 0);
    struct Case {
        std::vector<std::string> components;
        platform::NodeKind kind;
        bool opens;
    };
    for (const Case& c : std::vector<Case>{{{"d", "file"}, platform::NodeKind::regular, true},
                                           {{"d", "link"}, platform::NodeKind::symbolic_link, false},
                                           {{"d", "fifo"}, platform::NodeKind::other, false},
                                           {{"d"}, platform::NodeKind::directory, false},
                                           {{"dlink", "file"}, platform::NodeKind::symbolic_link, false},
                                           {{"d", "missing"}, platform::NodeKind::regular, false}}) {
        SCOPED_TRACE(c.components.back());
        // Left unset on purpose of the check below: open_regular_below has to fill it in for every
        // case, also when nothing is opened. For the missing file the expected value is regular.
        platform::NodeKind kind;
        platform::File file(platform::open_regular_below(scratch / "root", c.components, kind));
        EXPECT_EQ(file.is_open(), c.opens);
        EXPECT_EQ(kind, c.kind);
    }
    std::vector<platform::DirectoryNode> nodes;
    EXPECT_FALSE(platform::list_directory_below(scratch / "root", {"dlink"}, nodes));
    EXPECT_TRUE(platform::list_directory_below(scratch / "root", {"d"}, nodes));
    // The three are file, link and fifo: a listing names links and special files too, and leaves
    // it to the opening step to refuse them.
    EXPECT_EQ(nodes.size(), 3u);
}

class Signals : public ::testing::TestWithParam<int> {};

// A signal that ends the process takes the unfinished archive with it.
TEST_P(Signals, RemoveTheTemporaryArchive) {
    ScratchDir scratch;
    const std::string archive = scratch / "out.pak";
    // The signal is raised in a child, so the test process outlives it and can look at what is
    // left in the directory.
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        TemporaryArchive out;
        // _exit skips destructors and exit handlers, so the child neither runs the parent's
        // cleanup a second time nor tidies the archive away by itself. Status 1 means the setup
        // failed, and 2 that the process survived the signal.
        if (!out.open(archive) || !platform::write_all(out.get(), "half", 4)) _exit(1);
        raise(GetParam());
        _exit(2);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // The child has to die of the signal itself. Cleaning up and then exiting with a code would
    // hide from the parent what ended it.
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == GetParam()) << status;
    EXPECT_EQ(testsupport::snapshot(scratch.path()), (std::map<std::string, std::string>{}));
}

INSTANTIATE_TEST_SUITE_P(Catchable, Signals,
                         ::testing::Values(SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE, SIGUSR1, SIGALRM),
                         [](const auto& info) { return "signal" + std::to_string(info.param); });

// The pool's order is create's order: one thread or many give the same archive, byte for
// byte, with the same outcome. The tree has whole files, a file in pieces that compresses, one
// in pieces that does not (written stored after the attempt), and a file stored by pattern.
TEST(CreatePool, OneThreadOrManyGiveTheSameArchive) {
    ScratchDir scratch;
    testsupport::make_dirs(scratch / "src/d");
    std::string log;
    // The text grows just past 33 MiB, and its numbers repeat every 4099 lines. The noise is 32
    // MiB and 12345 bytes, so its length is not a round one.
    for (int i = 0; log.size() < (33u << 20); ++i) log += "entry " + std::to_string(i % 4099) + " of the log\n";
    testsupport::write_file(scratch / "src/big.log", log);
    testsupport::write_file(scratch / "src/noise.bin", noise((32u << 20) + 12345, 9));
    for (int i = 0; i < 40; ++i)
        testsupport::write_file(scratch / ("src/d/" + std::to_string(i) + ".txt"), log.substr(i * 1000, 100 * i));
    testsupport::write_file(scratch / "src/d/kept.ogg", log.substr(0, 5000));

    std::vector<std::string> archives;
    for (unsigned threads : {1u, 8u}) {
        CreateOptions options;
        options.output = scratch / ("out" + std::to_string(threads) + ".pak");
        options.directory = scratch / "src";
        options.level = 1;
        options.store = {"*.ogg"};
        options.threads = threads;
        CreateResult r = create_archive(options);
        ASSERT_EQ(r.status, CreateStatus::ok) << r.path;
        // 40 numbered files, big.log, noise.bin and kept.ogg. The numbered file 0 has 100 * 0
        // bytes, so an empty file is among them.
        EXPECT_EQ(r.entry_count, 43u);
        archives.push_back(testsupport::read_file(options.output));
    }
    // Compared inside EXPECT_TRUE, as EXPECT_EQ would print both archives, each over 32 MiB, on a
    // failure.
    EXPECT_TRUE(archives[0] == archives[1]);

    // The pieces make one stream that zlib inflates; the noise is stored after all.
    const std::string& a = archives[0];
    // The trailer is the last 8 bytes, and the table ends where it begins. Records are collected
    // by name, so the checks below do not depend on the order of the entries.
    ArchiveTrailer trailer = decode_trailer(reinterpret_cast<const unsigned char*>(a.data()) + a.size() - 8);
    const auto* cursor = reinterpret_cast<const unsigned char*>(a.data()) + a.size() - 8 - trailer.table_size;
    std::map<std::u16string, EntryRecord> records;
    for (std::uint32_t i = 0; i < trailer.entry_count; ++i) {
        EntryRecord r = decode_record(cursor);
        records[decode_name(r)] = r;
        cursor += record_size(r);
    }
    const EntryRecord big = records.at(u"big.log");
    ASSERT_TRUE(is_compressed(big));
    EXPECT_EQ(inflate_with_zlib(a.substr(big.data_offset, big.stored_size), log.size()), log);
    EXPECT_FALSE(is_compressed(records.at(u"noise.bin")));
    EXPECT_FALSE(is_compressed(records.at(u"d\\kept.ogg")));
    EXPECT_TRUE(is_compressed(records.at(u"d\\39.txt")));
}

// create's progress counts bytes, of whole files and of the pieces of large ones, from none to
// every byte of the tree.
TEST(CreatePool, ProgressCountsTheBytesOfEveryFile) {
    ScratchDir scratch;
    testsupport::make_dirs(scratch / "src");
    testsupport::write_file(scratch / "src/big.txt", testsupport::text(9 << 20, "big"));
    testsupport::write_file(scratch / "src/a", "a");
    testsupport::write_file(scratch / "src/empty", "");
    CreateOptions options;
    options.output = scratch / "out.pak";
    options.directory = scratch / "src";
    options.threads = 4;
    std::vector<CreateProgress> seen;
    // The callback appends to a plain vector without a lock, so the test relies on progress being
    // reported by one thread at a time, even with four at work.
    ASSERT_EQ(create_archive(options, [&](const CreateProgress& p) { seen.push_back(p); }).status, CreateStatus::ok);
    const std::uint64_t total = (9u << 20) + 1;
    ASSERT_GE(seen.size(), 4u);  // the start, three pieces of big.txt at least, the small files
    EXPECT_EQ(seen.front().bytes_done, 0u);
    for (std::size_t i = 0; i < seen.size(); ++i) {
        EXPECT_EQ(seen[i].bytes_total, total);
        // Equal neighbours are allowed, since an empty file adds no bytes, but the count must
        // never fall.
        if (i > 0) {
            EXPECT_GE(seen[i].bytes_done, seen[i - 1].bytes_done);
        }
    }
    EXPECT_EQ(seen.back().bytes_done, total);
}

// A file that fails stops the run at the same file, whatever the number of threads.
TEST(CreatePool, AFailureIsReportedInOrder) {
    ScratchDir scratch;
    testsupport::make_dirs(scratch / "src");
    for (int i = 0; i < 30; ++i) testsupport::write_file(scratch / ("src/" + std::to_string(100 + i)), "x");
    // Sparse files of 4 GiB, refused by their size alone.
    for (const char* name : {"src/110", "src/120"})
        if (truncate((scratch / name).c_str(), 0x100000000ll) != 0) GTEST_SKIP() << "no sparse files here";
    for (unsigned threads : {1u, 8u}) {
        CreateOptions options;
        options.output = scratch / "out.pak";
        options.directory = scratch / "src";
        options.threads = threads;
        CreateResult r = create_archive(options);
        EXPECT_EQ(r.status, CreateStatus::file_too_large);
        // Two files are too large, and with eight threads 120 may be looked at before 110 is
        // reported. The earlier one in order has to win in both runs.
        EXPECT_EQ(r.path, scratch / "src/110");
    }
    // A failed run leaves no archive under the output's name.
    EXPECT_NE(access((scratch / "out.pak").c_str(), F_OK), 0);
}

// Comparing files with their entries on many threads finds what one thread finds, and the
// updated archives are the same.
TEST(UpdatePool, OneThreadOrManyGiveTheSameUpdate) {
    ScratchDir scratch;
    std::vector<testsupport::PakEntry> entries;
    for (int i = 0; i < 200; ++i) {
        const std::string name = "d" + std::to_string(i % 7) + "/f" + std::to_string(i);
        const std::string contents = std::string(100 + i * 37, static_cast<char>('a' + i % 26));
        entries.push_back(i % 3 ? testsupport::compressed_entry(name, contents)
                                : testsupport::stored_entry(name, contents));
        testsupport::make_dirs(scratch / ("tree/d" + std::to_string(i % 7)));
        // Every fifth file edited, one in ten of the sizes unchanged.
        std::string now = contents;
        // The contents are lower-case letters, so '!' always makes a difference. Of the 40 edited
        // files, the 20 whose number ends in 0 keep their size and can be told only by their
        // contents; the 20 ending in 5 also grow by 6 bytes.
        if (i % 5 == 0) now[now.size() / 2] = '!';
        if (i % 10 == 5) now += "longer";
        // 17 is no multiple of 5, so the file left out is not one of the edited ones, and
        // remove_missing turns it into one removal on top of the 40 edits.
        if (i != 17) testsupport::write_file(scratch / ("tree/" + name), now);
    }
    const std::string original = testsupport::build_pak(entries);
    std::vector<std::vector<std::pair<int, std::string>>> changes;
    std::vector<std::string> archives;
    for (unsigned threads : {1u, 8u}) {
        // The update rewrites a.pak in place, so each run has to start from a fresh copy of the
        // original.
        testsupport::write_file(scratch / "a.pak", original);
        UpdateOptions options;
        options.archive = scratch / "a.pak";
        options.directory = scratch / "tree";
        options.remove_missing = true;
        options.older = true;  // the tree was written before the archive
        options.threads = threads;
        UpdateResult r = update_archive(options);
        ASSERT_TRUE(r.ok());
        changes.emplace_back();
        for (const UpdateChange& c : r.changes) changes.back().emplace_back(static_cast<int>(c.action), c.path);
        archives.push_back(testsupport::read_file(scratch / "a.pak"));
    }
    EXPECT_EQ(changes[0].size(), 41u);  // 40 edited, 1 removed
    EXPECT_EQ(changes[0], changes[1]);
    EXPECT_TRUE(archives[0] == archives[1]);
}

}  // namespace
