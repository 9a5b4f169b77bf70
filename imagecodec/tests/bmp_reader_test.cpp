// bmp_reader_test.cpp - load_bitmap on files assembled in the test.
#include "bmp_reader.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "bmp_fixture.h"
#include "scratch.h"

namespace {

using fixture::bytes;
using fixture::Fields;

// What load_bitmap handed back; the sentinels show which out-parameters it left alone.
struct Loaded {
    std::string pixels;
    std::int32_t pixels_size = -7;
    std::int32_t width = -7;
    std::int32_t height = -7;
    std::int32_t bytes_per_pixel = -7;
    std::int32_t stride = -7;
    std::int32_t palette_count = -7;
    std::vector<unsigned char> palette = std::vector<unsigned char>(1100, 0xEE);
};

Loaded load(const std::string& file, LoaderFlags flags, bool with_palette = true) {
    testsupport::ScratchDir dir;
    testsupport::write_file(dir / "in.bmp", file);
    Loaded l;
    unsigned char* pixels = nullptr;
    unsigned char* palette = l.palette.data();
    load_bitmap(dir / "in.bmp", &pixels, &l.pixels_size, &l.width, &l.height, &l.bytes_per_pixel,
                &l.stride, flags, &l.palette_count, with_palette ? &palette : nullptr);
    EXPECT_NE(pixels, nullptr);
    if (pixels)
        l.pixels.assign(reinterpret_cast<char*>(pixels), static_cast<std::size_t>(l.pixels_size));
    delete[] pixels;
    return l;
}

std::string palette_bytes(const Loaded& l, std::size_t n) {
    return std::string(l.palette.begin(), l.palette.begin() + static_cast<std::ptrdiff_t>(n));
}

bool palette_untouched(const Loaded& l) {
    for (unsigned char b : l.palette)
        if (b != 0xEE) return false;
    return l.palette_count == -7;
}

// An 8-bit picture 5 wide and 2 high, rows padded to 8 bytes, with three palette entries.
const std::string indexed_palette = bytes({1, 2, 3, 0, 4, 5, 6, 0, 7, 8, 9, 0});
const std::string indexed_rows =
    bytes({0, 1, 2, 3, 1, 0xA, 0xB, 0xC, 2, 2, 1, 1, 0, 0xD, 0xE, 0xF});

std::string indexed_file(std::uint32_t colours_used, std::int32_t height = 2) {
    Fields f;
    f.width = 5;
    f.height = height;
    f.bit_count = 8;
    f.colours_used = colours_used;
    return fixture::bmp(f, indexed_palette, indexed_rows);
}

TEST(BmpReader, BottomUp24BitOnePixelWide) {
    Fields f;
    f.width = 1;
    f.height = 3;
    const std::string rows = bytes({1, 2, 3, 0x55, 4, 5, 6, 0x66, 7, 8, 9, 0x77});
    Loaded l = load(fixture::bmp(f, "", rows), 0);
    EXPECT_EQ(l.bytes_per_pixel, 3);
    EXPECT_EQ(l.stride, 4);
    EXPECT_EQ(l.pixels_size, 12);
    EXPECT_EQ(l.width, 1);
    EXPECT_EQ(l.height, 3);
    EXPECT_EQ(l.pixels, rows);
    EXPECT_TRUE(palette_untouched(l));
}

TEST(BmpReader, TopDownArrivesBottomRowFirst) {
    const std::string rows = bytes(
        {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24});
    const std::string reversed = rows.substr(16, 8) + rows.substr(8, 8) + rows.substr(0, 8);
    Fields f;
    f.width = 2;
    f.bit_count = 32;
    f.height = 3;
    Loaded bottom_up = load(fixture::bmp(f, "", reversed), 0);
    f.height = -3;
    Loaded top_down = load(fixture::bmp(f, "", rows), 0);
    EXPECT_EQ(top_down.height, 3);
    EXPECT_EQ(top_down.pixels, bottom_up.pixels);
    EXPECT_EQ(top_down.pixels, reversed);
    EXPECT_EQ(top_down.stride, bottom_up.stride);
    EXPECT_EQ(top_down.pixels_size, bottom_up.pixels_size);
}

TEST(BmpReader, IndexedPictureWithItsPalette) {
    Loaded l = load(indexed_file(3), 0);
    EXPECT_EQ(l.bytes_per_pixel, 1);
    EXPECT_EQ(l.stride, 8);
    EXPECT_EQ(l.pixels_size, 16);
    EXPECT_EQ(l.pixels, indexed_rows);
    EXPECT_EQ(l.palette_count, 3);
    EXPECT_EQ(palette_bytes(l, 12), indexed_palette);
    EXPECT_EQ(l.palette[12], 0xEE);
}

TEST(BmpReader, IndexedPictureExpandedThroughItsPalette) {
    // Indices 3 and above lie beyond the three entries and expand to zeros.
    const std::string expected = bytes({1, 2, 3, 4, 5, 6, 7, 8, 9, 0, 0, 0, 4, 5, 6,  //
                                        7, 8, 9, 7, 8, 9, 4, 5, 6, 4, 5, 6, 1, 2, 3});
    Loaded l = load(indexed_file(3), expand_palette);
    EXPECT_EQ(l.bytes_per_pixel, 3);
    EXPECT_EQ(l.stride, 15);
    EXPECT_EQ(l.pixels_size, 30);
    EXPECT_EQ(l.pixels, expected);
    EXPECT_TRUE(palette_untouched(l));

    // Rows are put bottom first before they are expanded.
    Loaded top_down = load(indexed_file(3, -2), expand_palette);
    EXPECT_EQ(top_down.pixels, expected.substr(15) + expected.substr(0, 15));
}

TEST(BmpReader, PaletteCountRules) {
    struct Row {
        std::uint32_t colours_used;
        std::int32_t reported;
    };
    for (Row row :
         {Row{0, 256}, Row{16, 16}, Row{256, 256}, Row{300, 256}, Row{0xFFFFFFFFu, 256}}) {
        SCOPED_TRACE(row.colours_used);
        std::string palette;
        for (int i = 0; i < 1024; ++i) palette.push_back(static_cast<char>(i * 7));
        Fields f;
        f.width = 1;
        f.height = 1;
        f.bit_count = 8;
        f.colours_used = row.colours_used;
        f.pixel_offset = 54 + 1024;
        Loaded l = load(fixture::bmp(f, palette, bytes({9, 0, 0, 0})), 0);
        EXPECT_EQ(l.palette_count, row.reported);
        const std::size_t n = 4 * static_cast<std::size_t>(row.reported);
        EXPECT_EQ(palette_bytes(l, n), palette.substr(0, n));
        EXPECT_EQ(l.palette[n], 0xEE);
    }
}

TEST(BmpReader, PaletteLeftAloneWhenNotAskedFor) {
    EXPECT_TRUE(palette_untouched(load(indexed_file(3), 0, false)));
    EXPECT_TRUE(palette_untouched(load(indexed_file(3), expand_palette)));
}

TEST(BmpReader, PaletteEntriesTheFileDoesNotHoldAreZero) {
    Fields f;
    f.width = 0;
    f.height = 0;
    f.bit_count = 8;
    f.colours_used = 4;
    Loaded l = load(fixture::bmp(f, bytes({1, 2, 3, 0, 4, 5}), ""), 0);
    EXPECT_EQ(l.palette_count, 4);
    EXPECT_EQ(palette_bytes(l, 16), bytes({1, 2, 3, 0, 4, 5, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
}

TEST(BmpReader, ExpandPaletteChangesNothingAboveOneBytePerPixel) {
    for (std::uint16_t bits : {16, 24, 32}) {
        SCOPED_TRACE(bits);
        Fields f;
        f.width = 2;
        f.height = 2;
        f.bit_count = bits;
        const std::string rows = std::string(bits == 24 ? 16 : bits / 2, '\x5A');
        Loaded plain = load(fixture::bmp(f, "", rows), 0);
        Loaded expanded = load(fixture::bmp(f, "", rows), expand_palette);
        EXPECT_EQ(expanded.pixels, plain.pixels);
        EXPECT_EQ(expanded.bytes_per_pixel, bits / 8);
        EXPECT_EQ(expanded.stride, plain.stride);
        EXPECT_TRUE(palette_untouched(expanded));
    }
}

TEST(BmpReader, OneAndFourBitPicturesGiveEmptyBuffers) {
    for (std::uint16_t bits : {1, 4}) {
        SCOPED_TRACE(bits);
        Fields f;
        f.width = 9;
        f.height = 2;
        f.bit_count = bits;
        f.colours_used = 2;
        Loaded l = load(fixture::bmp(f, bytes({0, 0, 0, 0, 255, 255, 255, 0}),
                                     bytes({0xFF, 0x80, 0, 0, 0xFF, 0x80, 0, 0})),
                        0);
        EXPECT_EQ(l.bytes_per_pixel, 0);
        EXPECT_EQ(l.stride, 0);
        EXPECT_EQ(l.pixels_size, 0);
        EXPECT_EQ(l.width, 9);
        EXPECT_EQ(l.height, 2);
        EXPECT_TRUE(palette_untouched(l));
    }
}

TEST(BmpReader, EmptyPicturesGiveAnEmptyBuffer) {
    struct Row {
        std::int32_t width;
        std::int32_t height;
        std::uint16_t bit_count;
        LoaderFlags flags;
    };
    // The top-down rows of two billion empty rows must not be walked one by one.
    for (Row r : {Row{0, 4, 24, 0}, Row{4, 0, 24, 0}, Row{0, -0x7FFFFFFF, 8, expand_palette},
                  Row{0, -0x7FFFFFFF, 32, 0}, Row{9, -0x7FFFFFFF, 1, 0}}) {
        SCOPED_TRACE(::testing::Message() << r.width << " x " << r.height << ", " << r.bit_count);
        Fields f;
        f.width = r.width;
        f.height = r.height;
        f.bit_count = r.bit_count;
        f.colours_used = 1;
        // An offset past the end does not matter when there is nothing to read.
        f.pixel_offset = 5000;
        f.file_size = 54;
        Loaded l = load(fixture::bmp(f, "", "").substr(0, 54), r.flags);
        EXPECT_EQ(l.pixels_size, 0);
        EXPECT_EQ(l.width, r.width);
        EXPECT_EQ(l.height, r.height < 0 ? -r.height : r.height);
    }
}

TEST(BmpReader, NegativeWidthIsItsMagnitudeUnmirrored) {
    Fields f;
    f.width = -2;
    f.height = 1;
    const std::string rows = bytes({1, 2, 3, 4, 5, 6, 0, 0});
    Loaded l = load(fixture::bmp(f, "", rows), 0);
    EXPECT_EQ(l.width, 2);
    EXPECT_EQ(l.pixels, rows);
}

TEST(BmpReader, LongerInformationHeaderMovesNeitherPaletteNorPixels) {
    Fields f;
    f.width = 1;
    f.height = 1;
    f.bit_count = 8;
    f.colours_used = 2;
    f.info_size = 124;
    f.pixel_offset = 200;
    Loaded l =
        load(fixture::bmp(f, bytes({1, 2, 3, 4, 5, 6, 7, 8}), bytes({1, 0, 0, 0})), expand_palette);
    EXPECT_EQ(l.pixels, bytes({5, 6, 7}));
}

TEST(BmpReader, RejectBitsRefuseOnlyTheirOwnDepth) {
    const LoaderFlags reject_bits[] = {reject_8bit, reject_16bit, reject_24bit, reject_32bit};
    const std::uint16_t depths[] = {8, 16, 24, 32};
    for (int depth = 0; depth < 4; ++depth) {
        for (int bit = 0; bit < 4; ++bit) {
            Fields f;
            f.width = 1;
            f.height = 1;
            f.bit_count = depths[depth];
            const std::string file = fixture::bmp(
                f, depths[depth] == 8 ? std::string(1024, '\0') : "", std::string(4, '\1'));
            bmp::LoadedBitmap out;
            const LoaderFlags flags = reject_bits[bit] | expand_palette | 0xFFFFFF00u;
            const bmp::ReadStatus status =
                bmp::decode_bitmap(fixture::data(file), file.size(), flags, out);
            EXPECT_EQ(status,
                      depth == bit ? bmp::ReadStatus::unsupported_depth : bmp::ReadStatus::ok)
                << depths[depth] << "-bit file, flag " << reject_bits[bit];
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

std::string with_size(std::int32_t width, std::int32_t height, std::uint16_t bits,
                      std::size_t pixel_bytes) {
    Fields f;
    f.width = width;
    f.height = height;
    f.bit_count = bits;
    f.colours_used = 1;
    return fixture::bmp(f, bits == 8 ? std::string(4, '\0') : "", std::string(pixel_bytes, '\0'));
}

const char* const depth_message_8 = ": Unsupported color depth (8-bit)\n";
const char* const short_message = ": Not a bitmap file (shorter than its 54 header bytes)\n";
const char* const size_message = ": Unsupported bitmap size\n";
const char* const missing_message = ": Truncated bitmap (the file ends inside its pixel data)\n";

std::vector<Refusal> refusals() {
    Fields far;
    far.width = 1;
    far.height = 1;
    far.pixel_offset = 1000;
    std::string past_end = fixture::bmp(far, "", "");
    past_end.resize(60);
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
    EXPECT_EQ(result.standard_error, path + r.message);
    EXPECT_EQ(testsupport::snapshot(dir.path()).count("dump"), 0u);
}

INSTANTIATE_TEST_SUITE_P(Cases, ReaderRefusal, ::testing::ValuesIn(refusals()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(BmpReaderExit, MissingFileNamesTheFileAsPassed) {
    testsupport::ScratchDir dir;
    const testsupport::ProcessResult result =
        fixture::run_bmp_tool({"load", "./no such.bmp", "0", "dump"}, dir.path());
    EXPECT_EQ(result.exit_status, 255);
    EXPECT_EQ(result.standard_error,
              std::string("Could not open ./no such.bmp (") + std::strerror(ENOENT) + ")\n");
}

// Every prefix and every single-byte change of a valid top-down 8-bit file: the in-memory
// core and the file reader agree, and neither reads or hands out bytes the file lacks.
TEST(BmpReader, DamagedFilesAreRefusedOrReadConsistently) {
    const std::string good = indexed_file(3, -2);
    testsupport::ScratchDir dir;
    auto check = [&](const std::string& file, LoaderFlags flags) {
        bmp::LoadedBitmap in_memory;
        const bmp::ReadStatus a =
            bmp::decode_bitmap(fixture::data(file), file.size(), flags, in_memory);
        testsupport::write_file(dir / "f.bmp", file);
        bmp::LoadedBitmap from_file;
        int error = 0;
        const bmp::ReadStatus b = bmp::read_bitmap(dir / "f.bmp", flags, from_file, error);
        EXPECT_EQ(a, b);
        if (a != bmp::ReadStatus::ok || b != bmp::ReadStatus::ok) return;
        EXPECT_EQ(in_memory.pixels_size, from_file.pixels_size);
        EXPECT_EQ(
            std::memcmp(in_memory.pixels.get(), from_file.pixels.get(), in_memory.pixels_size), 0);
        EXPECT_EQ(std::memcmp(in_memory.palette, from_file.palette, sizeof in_memory.palette), 0);
    };
    for (std::size_t length = 0; length <= good.size(); ++length) {
        bmp::LoadedBitmap out;
        const std::string prefix = good.substr(0, length);
        const bmp::ReadStatus status =
            bmp::decode_bitmap(fixture::data(prefix), prefix.size(), 0, out);
        EXPECT_EQ(status, length == good.size() ? bmp::ReadStatus::ok
                          : length < 54         ? bmp::ReadStatus::too_short
                                                : bmp::ReadStatus::pixels_missing)
            << length;
        check(prefix, expand_palette);
    }
    for (std::size_t at = 0; at < 54; ++at) {
        for (int value : {0x00, 0x7F, 0x80, 0xFF}) {
            std::string changed = good;
            changed[at] = static_cast<char>(value);
            check(changed, 0);
            check(changed, expand_palette);
        }
    }
}

}  // namespace
