// bmp_reader_test.cpp - load_bitmap on files assembled in the test.
#include "bmp_reader.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "bmp_fixture.h"
#include "scratch.h"

namespace {

using testsupport::bmp_file;
using testsupport::BmpFields;
using testsupport::bytes;

// What load_bitmap handed back; the sentinels show which out-parameters it left alone.
struct Loaded {
    // A copy of the returned buffer, so that load can release the original.
    std::string pixels;
    std::int32_t pixels_size = -7;
    std::int32_t width = -7;
    std::int32_t height = -7;
    std::int32_t bytes_per_pixel = -7;
    std::int32_t stride = -7;
    std::int32_t palette_count = -7;
    // Longer than the 1024 bytes of a full palette, so that a write past the last entry shows as a
    // changed 0xEE.
    std::vector<unsigned char> palette = std::vector<unsigned char>(1100, 0xEE);
};

// Goes through a real file in a scratch directory. Use it only for files that should be accepted:
// a refusal ends the whole test process, not just the test.
Loaded load(const std::string& file, LoaderFlags flags, bool with_palette = true) {
    testsupport::ScratchDir dir;
    testsupport::write_file(dir / "in.bmp", file);
    Loaded l;
    unsigned char* pixels = nullptr;
    unsigned char* palette = l.palette.data();
    load_bitmap(dir / "in.bmp", &pixels, &l.pixels_size, &l.width, &l.height, &l.bytes_per_pixel,
                &l.stride, flags, &l.palette_count, with_palette ? &palette : nullptr);
    // Holds for empty pictures as well: a picture without pixel bytes still has to come with a
    // buffer. The expectation does not stop the function, hence the null check after it.
    EXPECT_NE(pixels, nullptr);
    if (pixels)
        l.pixels.assign(reinterpret_cast<char*>(pixels), static_cast<std::size_t>(l.pixels_size));
    delete[] pixels;
    return l;
}

// Both halves matter: the buffer must keep its filling and the count its sentinel.
bool palette_untouched(const Loaded& l) {
    for (unsigned char b : l.palette)
        if (b != 0xEE) return false;
    return l.palette_count == -7;
}

// An 8-bit picture 5 wide and 2 high, rows padded to 8 bytes, with three palette entries.
const std::string indexed_palette = bytes({1, 2, 3, 0, 4, 5, 6, 0, 7, 8, 9, 0});
// The last three bytes of each row are padding, with values from 0xA to 0xF. Unexpanded pictures
// must return them unchanged, expanded ones must drop them.
const std::string indexed_rows =
    bytes({0, 1, 2, 3, 1, 0xA, 0xB, 0xC, 2, 2, 1, 1, 0, 0xD, 0xE, 0xF});
// The same expanded: indices 3 and above lie beyond the three entries and expand to zeros.
const std::string indexed_expanded = bytes({1, 2, 3, 4, 5, 6, 7, 8, 9, 0, 0, 0, 4, 5, 6,  //
                                            7, 8, 9, 7, 8, 9, 4, 5, 6, 4, 5, 6, 1, 2, 3});

// A negative height marks the same stored rows as top-down, so the first row in the file becomes
// the top of the picture.
std::string indexed_file(std::uint32_t colours_used, std::int32_t height = 2) {
    return bmp_file({5, height, 8, colours_used}, indexed_palette, indexed_rows);
}

// A file load_bitmap accepts, and everything it must hand back.
struct Accepted {
    const char* name;
    std::string file;
    LoaderFlags flags;
    // The dimensions expected back are never negative, whatever sign the header stores.
    std::int32_t width;
    std::int32_t height;
    std::int32_t bytes_per_pixel;
    std::int32_t stride;
    std::string pixels;          // pixels_size is its length
    std::int32_t palette_count;  // -7: palette_count and the caller's buffer are left alone
    std::string palette;         // the palette_count entries copied
    bool with_palette = true;    // false: a null palette pointer is passed
};

// Named for its 24 bytes, not for a depth: the cases use it as three rows of two 32-bit pixels, 8
// bytes each.
const std::string rows_24 = bytes({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18,
                                   19, 20, 21, 22, 23, 24});
// The same three rows in opposite order, each row unchanged inside.
const std::string rows_24_reversed = rows_24.substr(16, 8) + rows_24.substr(8, 8) + rows_24.substr(0, 8);

// Neighbouring bytes differ by 7 modulo 256 and the pattern repeats only after 64 entries, so a
// palette copied from a slightly wrong offset does not match.
std::string palette_1024() {
    std::string palette;
    for (int i = 0; i < 1024; ++i) palette.push_back(static_cast<char>(i * 7));
    return palette;
}

// The file carries all 256 entries whatever the header claims, so the reported count can only come
// from colours_used. With 16, the first 64 bytes are expected and byte 64 of the buffer must still
// be 0xEE; with 300, the count is capped at 256. The pixel 9 comes back as an index, not looked
// up.
Accepted palette_count_row(const char* name, std::uint32_t colours_used, std::int32_t reported) {
    const std::string palette = palette_1024();
    return {name, bmp_file({1, 1, 8, colours_used, 40, 54 + 1024}, palette, bytes({9, 0, 0, 0})), 0,
            1, 1, 1, 4, bytes({9, 0, 0, 0}), reported, palette.substr(0, 4 * static_cast<std::size_t>(reported))};
}

// A header alone, its pixel offset past the end: nothing is read when there is nothing to read.
std::string header_only(std::int32_t width, std::int32_t height, std::uint16_t bits) {
    // Cut to exactly 54 bytes while the pixel offset says 5000. Such a file is accepted only if an
    // empty pixel block is exempt from the check against the end of the file.
    return bmp_file({width, height, bits, 1, 40, 5000, 54}, "", "").substr(0, 54);
}

std::vector<Accepted> accepted() {
    // One 3-byte pixel per row and a padding byte that is not zero, so the stride is 4 and the
    // padding has to come back as stored.
    const std::string one_wide = bytes({1, 2, 3, 0x55, 4, 5, 6, 0x66, 7, 8, 9, 0x77});
    // One repeated byte is enough here, since these cases check sizes and not row order. Two
    // 16-bit pixels make a 4-byte row; two 24-bit pixels make 6 bytes, padded to 8, as long as a
    // row of two 32-bit ones.
    const std::string two_by_two = std::string(8, '\x5A'), two_by_two_24 = std::string(16, '\x5A');
    const std::string mono_palette = bytes({0, 0, 0, 0, 255, 255, 255, 0});
    // Nine 1-bit pixels fill two bytes, padded to 4. At 4 bits the same width would need 8 bytes a
    // row, 16 in all, and the file has 8: it is accepted because depths below 8 are given a stride
    // and size of 0.
    const std::string mono_rows = bytes({0xFF, 0x80, 0, 0, 0xFF, 0x80, 0, 0});
    // Expected sizes follow from the width. Five indexed pixels have a stride of 8, two rows
    // making 16 bytes; expanded, they take 5 * 3 = 15 with no padding, making 30. A stride is
    // reported even when there are no rows: 4 * 3 = 12 for height_0. In longer_information_header,
    // index 1 picks the second entry counted from byte 54, which gives 5, 6, 7.
    return {
        {"bottom_up_24bit_one_wide", bmp_file({1, 3}, "", one_wide), 0, 1, 3, 3, 4, one_wide, -7, ""},
        // Top-down rows arrive bottom row first, as the bottom-up file of the same rows gives them.
        {"bottom_up_32bit", bmp_file({2, 3, 32}, "", rows_24_reversed), 0, 2, 3, 4, 8, rows_24_reversed, -7, ""},
        {"top_down_32bit", bmp_file({2, -3, 32}, "", rows_24), 0, 2, 3, 4, 8, rows_24_reversed, -7, ""},
        {"indexed_with_its_palette", indexed_file(3), 0, 5, 2, 1, 8, indexed_rows, 3, indexed_palette},
        {"indexed_without_a_palette_buffer", indexed_file(3), 0, 5, 2, 1, 8, indexed_rows, -7, "", false},
        {"indexed_expanded", indexed_file(3), expand_palette, 5, 2, 3, 15, indexed_expanded, -7, ""},
        // Rows are put bottom first before they are expanded.
        {"indexed_top_down_expanded", indexed_file(3, -2), expand_palette, 5, 2, 3, 15,
         indexed_expanded.substr(15) + indexed_expanded.substr(0, 15), -7, ""},
        palette_count_row("colours_used_0_is_256", 0, 256),
        palette_count_row("colours_used_16", 16, 16),
        palette_count_row("colours_used_256", 256, 256),
        palette_count_row("colours_used_300_is_256", 300, 256),
        palette_count_row("colours_used_2_32_minus_1_is_256", 0xFFFFFFFFu, 256),
        {"palette_entries_the_file_lacks_are_zero", bmp_file({0, 0, 8, 4}, bytes({1, 2, 3, 0, 4, 5}), ""),
         0, 0, 0, 1, 0, "", 4, bytes({1, 2, 3, 0, 4, 5, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0})},
        {"16bit", bmp_file({2, 2, 16}, "", two_by_two), 0, 2, 2, 2, 4, two_by_two, -7, ""},
        {"16bit_expand_ignored", bmp_file({2, 2, 16}, "", two_by_two), expand_palette, 2, 2, 2, 4, two_by_two, -7, ""},
        {"24bit", bmp_file({2, 2, 24}, "", two_by_two_24), 0, 2, 2, 3, 8, two_by_two_24, -7, ""},
        {"24bit_expand_ignored", bmp_file({2, 2, 24}, "", two_by_two_24), expand_palette, 2, 2, 3, 8,
         two_by_two_24, -7, ""},
        {"32bit", bmp_file({2, 2, 32}, "", two_by_two_24), 0, 2, 2, 4, 8, two_by_two_24, -7, ""},
        {"32bit_expand_ignored", bmp_file({2, 2, 32}, "", two_by_two_24), expand_palette, 2, 2, 4, 8,
         two_by_two_24, -7, ""},
        {"1bit_gives_an_empty_buffer", bmp_file({9, 2, 1, 2}, mono_palette, mono_rows), 0, 9, 2, 0, 0, "", -7, ""},
        {"4bit_gives_an_empty_buffer", bmp_file({9, 2, 4, 2}, mono_palette, mono_rows), 0, 9, 2, 0, 0, "", -7, ""},
        {"width_0", header_only(0, 4, 24), 0, 0, 4, 3, 0, "", -7, ""},
        {"height_0", header_only(4, 0, 24), 0, 4, 0, 3, 12, "", -7, ""},
        // Two billion empty top-down rows must not be walked one by one.
        {"width_0_two_billion_rows_expanded", header_only(0, -0x7FFFFFFF, 8), expand_palette, 0,
         0x7FFFFFFF, 3, 0, "", -7, ""},
        {"width_0_two_billion_rows", header_only(0, -0x7FFFFFFF, 32), 0, 0, 0x7FFFFFFF, 4, 0, "", -7, ""},
        {"1bit_two_billion_rows", header_only(9, -0x7FFFFFFF, 1), 0, 9, 0x7FFFFFFF, 0, 0, "", -7, ""},
        {"negative_width_unmirrored", bmp_file({-2, 1}, "", bytes({1, 2, 3, 4, 5, 6, 0, 0})), 0, 2, 1, 3, 8,
         bytes({1, 2, 3, 4, 5, 6, 0, 0}), -7, ""},
        // The palette is still taken from offset 54, the pixels from the pixel offset.
        {"longer_information_header", bmp_file({1, 1, 8, 2, 124, 200}, bytes({1, 2, 3, 4, 5, 6, 7, 8}),
                                                bytes({1, 0, 0, 0})),
         expand_palette, 1, 1, 3, 3, bytes({5, 6, 7}), -7, ""},
    };
}

// GoogleTest finds this by argument-dependent lookup and prints the case's name in place of a dump
// of its bytes.
void PrintTo(const Accepted& a, std::ostream* os) { *os << a.name; }

class ReaderAccepts : public ::testing::TestWithParam<Accepted> {};

TEST_P(ReaderAccepts, HandsBackThePicture) {
    const Accepted& a = GetParam();
    Loaded l = load(a.file, a.flags, a.with_palette);
    EXPECT_EQ(l.width, a.width);
    EXPECT_EQ(l.height, a.height);
    EXPECT_EQ(l.bytes_per_pixel, a.bytes_per_pixel);
    EXPECT_EQ(l.stride, a.stride);
    EXPECT_EQ(l.pixels_size, static_cast<std::int32_t>(a.pixels.size()));
    EXPECT_EQ(l.pixels, a.pixels);
    // The sentinel doubles as the expectation that no palette is handed back.
    if (a.palette_count == -7) {
        EXPECT_TRUE(palette_untouched(l));
    } else {
        EXPECT_EQ(l.palette_count, a.palette_count);
        EXPECT_EQ(std::string(l.palette.begin(), l.palette.begin() + static_cast<std::ptrdiff_t>(a.palette.size())),
                  a.palette);
        // The byte right after the reported entries must be untouched, which catches a reader that
        // fills all 1024 bytes for a shorter palette. After 256 entries this is index 1024, still
        // inside the 1100-byte buffer.
        EXPECT_EQ(l.palette[a.palette.size()], 0xEE);
    }
}

// The case names become part of the test names, so they must be unique and made of letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Cases, ReaderAccepts, ::testing::ValuesIn(accepted()),
                         [](const auto& info) { return std::string(info.param.name); });

// Runs all 16 pairs of depth and reject bit; only the four where both match may be refused.
TEST(BmpReader, RejectBitsRefuseOnlyTheirOwnDepth) {
    const LoaderFlags reject_bits[] = {reject_8bit, reject_16bit, reject_24bit, reject_32bit};
    const std::uint16_t depths[] = {8, 16, 24, 32};
    for (int depth = 0; depth < 4; ++depth) {
        for (int bit = 0; bit < 4; ++bit) {
            BmpFields f;
            f.width = 1;
            f.height = 1;
            f.bit_count = depths[depth];
            // Four pixel bytes are one padded row of a one-pixel picture at each of the four
            // depths.
            const std::string file = bmp_file(
                f, depths[depth] == 8 ? std::string(1024, '\0') : "", std::string(4, '\1'));
            bmp::LoadedBitmap out;
            // Palette expansion and the undefined high bits are set as well, to show that neither
            // changes which depth is refused.
            const LoaderFlags flags = reject_bits[bit] | expand_palette | 0xFFFFFF00u;
            const bmp::ReadStatus status =
                bmp::decode_bitmap(fixture::data(file), file.size(), flags, out);
            EXPECT_EQ(status,
                      depth == bit ? bmp::ReadStatus::unsupported_depth : bmp::ReadStatus::ok)
                << depths[depth] << "-bit file, flag " << reject_bits[bit];
            // Checked for refused files too, since the depth is the one field still reported for
            // them.
            EXPECT_EQ(out.bit_count, depths[depth]);
        }
    }
}

// Files the reader refuses, each with the status of the core and the message of load_bitmap.
struct Refusal {
    const char* name;
    std::string file;
    LoaderFlags flags;
    bmp::ReadStatus status;
    const char* message;  // after "<file name>"
};

// The header's dimensions and the number of pixel bytes are independent, so a tiny file can claim
// a huge picture.
std::string with_size(std::int32_t width, std::int32_t height, std::uint16_t bits,
                      std::size_t pixel_bytes) {
    BmpFields f;
    f.width = width;
    f.height = height;
    f.bit_count = bits;
    f.colours_used = 1;
    return bmp_file(f, bits == 8 ? std::string(4, '\0') : "", std::string(pixel_bytes, '\0'));
}

// These texts are compared with the whole error output, so a change of wording in the reader has
// to be made here too.
const char* const depth_message_8 = ": Unsupported color depth (8-bit)\n";
const char* const short_message = ": Not a bitmap file (shorter than its 54 header bytes)\n";
const char* const size_message = ": Unsupported bitmap size\n";
const char* const missing_message = ": Truncated bitmap (the file ends inside its pixel data)\n";

// Where a file breaks two rules, the expected status also fixes the order of the checks: the
// oversized pictures hold only a few pixel bytes, yet must be reported as too_large and not as
// pixels_missing.
std::vector<Refusal> refusals() {
    BmpFields far;
    far.width = 1;
    far.height = 1;
    far.pixel_offset = 1000;
    std::string past_end = bmp_file(far, "", "");
    // Leaves the 54 header bytes whole and ends the file far before the pixel offset of 1000.
    past_end.resize(60);
    // The sizes sit close to the limits. Three 24-bit pixels take 12 bytes a row, so two rows need
    // 24 and 23 are one short. 0x1FFFFFFF rows of 4 bytes are 0x7FFFFFFC, which still fits 31
    // bits, so only the missing pixels count. 0x10000 * 0x10000 is 2^32, which would wrap to 0 in
    // 32 bits. 40000 * 20000 fits as stored, but times 3 it is 2,400,000,000. 0x2AAAAAAB * 3 is
    // 2^31 + 1, too large a stride even without rows.
    return {
        {"reject_8bit", with_size(1, 1, 8, 4), reject_8bit, bmp::ReadStatus::unsupported_depth,
         depth_message_8},
        {"reject_16bit", with_size(1, 1, 16, 4), reject_16bit, bmp::ReadStatus::unsupported_depth,
         ": Unsupported color depth (16-bit)\n"},
        {"reject_24bit", with_size(1, 1, 24, 4), reject_24bit, bmp::ReadStatus::unsupported_depth,
         ": Unsupported color depth (24-bit)\n"},
        {"reject_32bit", with_size(1, 1, 32, 4), reject_32bit, bmp::ReadStatus::unsupported_depth,
         ": Unsupported color depth (32-bit)\n"},
        {"empty_file", "", 0, bmp::ReadStatus::too_short, short_message},
        {"shorter_than_headers", with_size(1, 1, 24, 4).substr(0, 53), 0,
         bmp::ReadStatus::too_short, short_message},
        {"pixels_one_byte_short", with_size(3, 2, 24, 23), 0, bmp::ReadStatus::pixels_missing,
         missing_message},
        {"pixels_past_the_end", past_end, 0, bmp::ReadStatus::pixels_missing, missing_message},
        {"huge_height_small_file", with_size(1, 0x1FFFFFFF, 8, 4), 0,
         bmp::ReadStatus::pixels_missing, missing_message},
        {"stride_over_31_bits", with_size(0x7FFFFFFF, 1, 32, 4), 0, bmp::ReadStatus::too_large,
         size_message},
        {"product_over_32_bits", with_size(0x10000, 0x10000, 8, 4), 0, bmp::ReadStatus::too_large,
         size_message},
        {"expanded_over_31_bits", with_size(40000, 20000, 8, 4), expand_palette,
         bmp::ReadStatus::too_large, size_message},
        {"expanded_stride_over_31_bits_without_rows", with_size(0x2AAAAAAB, 0, 8, 4), expand_palette,
         bmp::ReadStatus::too_large, size_message},
        {"width_of_minus_2_31", with_size(INT32_MIN, 1, 24, 4), 0, bmp::ReadStatus::too_large,
         size_message},
        {"height_of_minus_2_31", with_size(1, INT32_MIN, 24, 4), 0, bmp::ReadStatus::too_large,
         size_message},
        {"height_of_minus_2_31_no_pixels", with_size(0, INT32_MIN, 24, 0), 0,
         bmp::ReadStatus::too_large, size_message},
    };
}

void PrintTo(const Refusal& r, std::ostream* os) { *os << r.name; }

class ReaderRefusal : public ::testing::TestWithParam<Refusal> {};

// A fresh result must keep its initial values after a refusal, and the file reader must give the
// same status as the in-memory one.
TEST_P(ReaderRefusal, CoreRefusesWithoutTouchingItsResult) {
    const Refusal& r = GetParam();
    bmp::LoadedBitmap out;
    EXPECT_EQ(bmp::decode_bitmap(fixture::data(r.file), r.file.size(), r.flags, out), r.status);
    EXPECT_EQ(out.pixels, nullptr);
    EXPECT_EQ(out.pixels_size, 0u);
    EXPECT_EQ(out.width, 0u);
    EXPECT_EQ(out.stride, 0u);

    testsupport::ScratchDir dir;
    testsupport::write_file(dir / "in.bmp", r.file);
    int error = 0;
    bmp::LoadedBitmap from_file;
    EXPECT_EQ(bmp::read_bitmap(dir / "in.bmp", r.flags, from_file, error), r.status);
    EXPECT_EQ(from_file.pixels, nullptr);
}

// load_bitmap ends the process, so it runs in bmp_tool: exit(-1), seen by the parent as 255.
TEST_P(ReaderRefusal, LoadBitmapEndsTheProcess) {
    const Refusal& r = GetParam();
    testsupport::ScratchDir dir;
    const std::string path = dir / "in.bmp";
    testsupport::write_file(path, r.file);
    const testsupport::ProcessResult result = fixture::run_bmp_tool(
        {"load", path, std::to_string(r.flags), dir / "dump"}, dir.path());
    EXPECT_EQ(result.exit_status, 255);
    // An exact match, so the process may print nothing besides this one message.
    EXPECT_EQ(result.standard_error, path + r.message);
    // No dump file may appear: the process has to end before there is a picture to write out.
    EXPECT_EQ(testsupport::snapshot(dir.path()).count("dump"), 0u);
}

INSTANTIATE_TEST_SUITE_P(Cases, ReaderRefusal, ::testing::ValuesIn(refusals()),
                         [](const auto& info) { return std::string(info.param.name); });

// The relative path, with its leading ./ and its space, must appear in the message just as it was
// given.
TEST(BmpReaderExit, MissingFileNamesTheFileAsPassed) {
    testsupport::ScratchDir dir;
    const testsupport::ProcessResult result =
        fixture::run_bmp_tool({"load", "./no such.bmp", "0", "dump"}, dir.path());
    EXPECT_EQ(result.exit_status, 255);
    // The system's text is asked for and not spelled out, as it differs between C libraries.
    EXPECT_EQ(result.standard_error,
              std::string("Could not open ./no such.bmp (") + std::strerror(ENOENT) + ")\n");
}

// Every prefix and every single-byte change of a valid top-down 8-bit file: the in-memory
// core and the file reader agree, and neither reads or hands out bytes the file lacks.
TEST(BmpReader, DamagedFilesAreRefusedOrReadConsistently) {
    const std::string good = indexed_file(3, -2);
    testsupport::ScratchDir dir;
    // Runs both readers on the same bytes and compares status, pixels and palette. It expects no
    // particular status, only that the two agree.
    auto check = [&](const std::string& file, LoaderFlags flags) {
        bmp::LoadedBitmap in_memory;
        const bmp::ReadStatus a =
            bmp::decode_bitmap(fixture::data(file), file.size(), flags, in_memory);
        testsupport::write_file(dir / "f.bmp", file);
        bmp::LoadedBitmap from_file;
        int error = 0;
        const bmp::ReadStatus b = bmp::read_bitmap(dir / "f.bmp", flags, from_file, error);
        EXPECT_EQ(a, b);
        // Refused results hold no pixels to compare.
        if (a != bmp::ReadStatus::ok || b != bmp::ReadStatus::ok) return;
        EXPECT_EQ(in_memory.pixels_size, from_file.pixels_size);
        EXPECT_EQ(
            std::memcmp(in_memory.pixels.get(), from_file.pixels.get(), in_memory.pixels_size), 0);
        // Compares all 1024 bytes, so entries past the palette count must agree as well.
        EXPECT_EQ(std::memcmp(in_memory.palette, from_file.palette, sizeof in_memory.palette), 0);
    };
    // The upper bound is included, so the last round uses the undamaged file, the only length that
    // may succeed.
    for (std::size_t length = 0; length <= good.size(); ++length) {
        bmp::LoadedBitmap out;
        const std::string prefix = good.substr(0, length);
        const bmp::ReadStatus status =
            bmp::decode_bitmap(fixture::data(prefix), prefix.size(), 0, out);
        // From 54 bytes on, each cut is reported as missing pixels, even one that falls inside the
        // palette: a short palette alone is no reason to refuse.
        EXPECT_EQ(status, length == good.size() ? bmp::ReadStatus::ok
                          : length < 54         ? bmp::ReadStatus::too_short
                                                : bmp::ReadStatus::pixels_missing)
            << length;
        check(prefix, expand_palette);
    }
    for (std::size_t at = 0; at < 54; ++at) {
        // Zero, the largest byte without its sign bit, the sign bit alone and all bits set push a
        // field to its extremes. In byte 25, the top of the height, 0x7F turns -2 into 2147483646;
        // in byte 21, the top of the width, 0x80 makes the width negative.
        for (int value : {0x00, 0x7F, 0x80, 0xFF}) {
            std::string changed = good;
            changed[at] = static_cast<char>(value);
            check(changed, 0);
            check(changed, expand_palette);
        }
    }
}

}  // namespace

namespace {

// describe_bitmap reads the headers alone; the file's size is given, not counted.
TEST(BmpDescribe, HeadersAloneAgainstTheGivenSize) {
    using Status = bmp::DescribeStatus;
    // Overwrites the compression field at byte 30, which is 16 bytes into the information header.
    // Four bytes replace four, so the file keeps its length.
    auto with_compression = [](std::string file, std::uint32_t compression) {
        const std::string field = testsupport::le32(compression);
        file.replace(30, 4, field);
        return file;
    };
    // Three 24-bit pixels pad to 12 bytes, so two rows take 24. The height is stored as -2 and
    // must be described as 2.
    const std::string rgb = bmp_file({3, -2, 24}, "", std::string(24, '\x10'));
    // Sixteen entries take 64 bytes, and three rows of 5 pixels padded to 8 take 24.
    const std::string paletted = bmp_file({5, 3, 8, 16}, std::string(64, '\x01'), std::string(24, '\x02'));
    struct Case {
        const char* label;
        std::string file;
        // Kept apart from `size`: the describer gets this many bytes but judges the pixel block by
        // the claimed file size.
        std::size_t given;  // header bytes handed over
        std::uint64_t size;
        Status status;
        std::uint32_t width, height, bits, palette;
    };
    // ShortOfItsRows passes the same bytes as TopDown and differs only in the claimed size.
    // FourBits claims a size of 1 and is still refused for its depth, so depth is judged before
    // size. Compression 3 is accepted at 32 bits and refused at 24, where rows are not stored as
    // bit fields.
    for (const Case& c : std::vector<Case>{
             {"TopDown", rgb, 54, rgb.size(), Status::ok, 3, 2, 24, 0},
             {"Palette", paletted, 54, paletted.size(), Status::ok, 5, 3, 8, 16},
             {"ShortOfItsRows", rgb, 54, rgb.size() - 1, Status::pixels_missing, 3, 2, 24, 0},
             {"HeadersCut", rgb, 53, rgb.size(), Status::too_short, 0, 0, 0, 0},
             {"FourBits", bmp_file({8, 2, 4}, "", std::string(8, '\x12')), 54, 1, Status::unsupported_depth, 8, 2, 4, 0},
             // Judged before the size: compressed rows are shorter than stored ones.
             {"Rle8", with_compression(paletted, 1), 54, 60, Status::compressed, 5, 3, 8, 16},
             {"BitFields32", with_compression(bmp_file({1, 1, 32}, "", "abcd"), 3), 54, 58, Status::ok, 1, 1, 32, 0},
             {"BitFields24", with_compression(rgb, 3), 54, rgb.size(), Status::compressed, 3, 2, 24, 0},
             {"Huge", bmp_file({0x7FFFFFFF, 0x7FFFFFFF, 24}, "", ""), 54, 54, Status::too_large, 0x7FFFFFFF, 0x7FFFFFFF, 24, 0},
         }) {
        bmp::BitmapDescription d;
        EXPECT_EQ(bmp::describe_bitmap(reinterpret_cast<const unsigned char*>(c.file.data()), c.given, c.size, d),
                  c.status)
            << c.label;
        // Checked whatever the status: Huge is refused but still reports its dimensions, while
        // HeadersCut leaves the fresh description at zero.
        EXPECT_EQ(d.width, c.width) << c.label;
        EXPECT_EQ(d.height, c.height) << c.label;
        EXPECT_EQ(d.bit_count, c.bits) << c.label;
        EXPECT_EQ(d.palette_count, c.palette) << c.label;
    }
}

}  // namespace
