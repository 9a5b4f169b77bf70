// bmp_writer_test.cpp - files written by save_bitmap, compared byte for byte.
#include "bmp_writer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "bmp_fixture.h"
#include "byte_order.h"
#include "platform.h"
#include "scratch.h"

namespace {

using testsupport::bytes;
using fixture::data;
using fixture::grey_ramp;

// One case of the table below: the arguments of a save_bitmap call and what the file must then
// hold. The parameterised test makes the call, builds the whole expected file from the header
// fields, expected_palette and expected_pixels, and compares it with the bytes on disk.
// pixels_size sets the length written only when no flag that affects the pixel size applies; cases
// that work row by row pass 0 or a size that disagrees, to show it is not used. An empty palette
// string becomes a null pointer.
struct WriterCase {
    const char* name;
    std::string pixels;
    std::uint32_t pixels_size;
    std::uint32_t width;
    std::uint32_t height;
    std::uint32_t bytes_per_pixel;
    std::uint32_t palette_count;
    std::string palette;  // empty: no palette passed
    SaverFlags flags;
    std::string expected_palette;
    std::string expected_pixels;
};

// Sixteen 4-byte entries holding 0x40 to 0x7F. No byte repeats, so a lost, moved or swapped one
// changes the comparison.
std::string entries16() {
    std::string p;
    for (int i = 0; i < 64; ++i) p.push_back(static_cast<char>(0x40 + i));
    return p;
}

// Reverses inside each group of four and leaves the entries in order: 40 41 42 43 becomes 43 42 41
// 40.
std::string reversed_entries16() {
    std::string p = entries16();
    for (std::size_t i = 0; i < p.size(); i += 4) std::reverse(p.begin() + i, p.begin() + i + 4);
    return p;
}

// Bytes 1 to n. Starting at 1 keeps source bytes distinct from the zeros the writer adds as row
// padding; n must stay below 256 for the values not to wrap.
std::string ramp_to(int n) {
    std::string s;
    for (int i = 1; i <= n; ++i) s.push_back(static_cast<char>(i));
    return s;
}

// Rows in the file are padded to a multiple of 4 bytes: three 3-byte pixels take 9 bytes, so a
// packed row gains 3 zeros, while an unpacked source row already carries its padding and keeps it.
// Reversal happens before the red and blue swap: 1 2 3 4 becomes 4 3 2 1, then 2 3 4 1. The cases
// with four billion rows have rows of no bytes, so the writer must not loop over the height.
const WriterCase writer_cases[] = {
    {"no_flags_writes_pixels_size_bytes", ramp_to(8), 5, 2, 2, 3, 0, "", 0, "", ramp_to(5)},
    {"bits_above_3_ignored", ramp_to(8), 5, 2, 2, 3, 0, "", 0xFFFFFFF0u, "", ramp_to(5)},
    {"swap_ignored_for_1_byte", bytes({1, 2, 3}), 3, 3, 1, 1, 0, "", swap_red_blue, grey_ramp(256),
     bytes({1, 2, 3})},
    {"swap_ignored_for_2_byte", ramp_to(8), 3, 1, 2, 2, 0, "", swap_red_blue, "", ramp_to(3)},
    {"grey_ramp_of_256", bytes({5, 0, 0, 0}), 4, 1, 1, 1, 0, "", 0, grey_ramp(256),
     bytes({5, 0, 0, 0})},
    {"grey_ramp_of_16", bytes({5, 0, 0, 0}), 4, 1, 1, 1, 16, "", 0, grey_ramp(16),
     bytes({5, 0, 0, 0})},
    {"callers_16_entries", bytes({5, 0, 0, 0}), 4, 1, 1, 1, 16, entries16(), 0, entries16(),
     bytes({5, 0, 0, 0})},
    {"callers_16_entries_reversed", bytes({1, 2, 3, 9}), 1, 3, 1, 1, 16, entries16(), reverse_bytes,
     reversed_entries16(), bytes({1, 2, 3, 9})},
    {"reversed_ramp_without_palette", bytes({1, 2, 3, 9}), 4, 3, 1, 1, 0, "", reverse_bytes,
     grey_ramp(256, true), bytes({1, 2, 3, 9})},
    {"reverse_copies_1_byte_rows_at_stride", bytes({1, 2, 3, 0xAA, 4, 5, 6, 0xBB}), 0, 3, 2, 1, 0,
     "", reverse_bytes, grey_ramp(256, true), bytes({1, 2, 3, 0xAA, 4, 5, 6, 0xBB})},
    {"no_palette_for_2_byte", bytes({1, 2, 3, 4}), 4, 2, 1, 2, 16, entries16(), 0, "",
     bytes({1, 2, 3, 4})},
    {"no_palette_for_3_byte", bytes({1, 2, 3, 4}), 4, 1, 1, 3, 16, entries16(), 0, "",
     bytes({1, 2, 3, 4})},
    {"no_palette_for_4_byte", bytes({1, 2, 3, 4}), 4, 1, 1, 4, 16, entries16(), 0, "",
     bytes({1, 2, 3, 4})},
    {"palette_count_over_256_unused_for_4_byte", bytes({1, 2, 3, 4}), 4, 1, 1, 4, 1000, "", 0, "",
     bytes({1, 2, 3, 4})},
    {"flip_3_rows", bytes({1, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3}), 0, 1, 3, 4, 0, "", flip_rows, "",
     bytes({3, 3, 3, 3, 2, 2, 2, 2, 1, 1, 1, 1})},
    {"flip_with_bits_above_3", bytes({1, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3}), 0, 1, 3, 4, 0, "",
     0xFFFFFFF0u | flip_rows, "", bytes({3, 3, 3, 3, 2, 2, 2, 2, 1, 1, 1, 1})},
    {"reverse_4_byte", bytes({1, 2, 3, 4}), 0, 1, 1, 4, 0, "", reverse_bytes, "",
     bytes({4, 3, 2, 1})},
    {"reverse_then_swap_4_byte", bytes({1, 2, 3, 4}), 0, 1, 1, 4, 0, "",
     reverse_bytes | swap_red_blue, "", bytes({2, 3, 4, 1})},
    {"reverse_first_four_of_5_byte", ramp_to(8), 0, 1, 1, 5, 0, "", reverse_bytes, "",
     bytes({4, 3, 2, 1, 5, 6, 7, 8})},
    {"reverse_2_byte_swaps_its_bytes", bytes({1, 2, 3, 4}), 0, 2, 1, 2, 0, "", reverse_bytes, "",
     bytes({2, 1, 4, 3})},
    {"reverse_3_byte_reverses_its_bytes", bytes({1, 2, 3, 9}), 0, 1, 1, 3, 0, "", reverse_bytes, "",
     bytes({3, 2, 1, 9})},
    {"swap_3_byte_keeps_source_padding", bytes({1, 2, 3, 7, 4, 5, 6, 8}), 0, 1, 2, 3, 0, "",
     swap_red_blue, "", bytes({3, 2, 1, 7, 6, 5, 4, 8})},
    {"packed_3_wide_3_byte", ramp_to(18), 0, 3, 2, 3, 0, "", packed_rows, "",
     ramp_to(9) + bytes({0, 0, 0}) + bytes({10, 11, 12, 13, 14, 15, 16, 17, 18, 0, 0, 0})},
    {"packed_pitch_equal_to_stride", ramp_to(8), 3, 1, 2, 4, 0, "", packed_rows, "", ramp_to(8)},
    {"flip_packed_swap", ramp_to(12), 0, 2, 2, 3, 0, "", flip_rows | packed_rows | swap_red_blue,
     "", bytes({9, 8, 7, 12, 11, 10, 0, 0, 3, 2, 1, 6, 5, 4, 0, 0})},
    {"height_0_writes_no_pixels", ramp_to(8), 100, 2, 0, 3, 0, "", flip_rows, "", ""},
    {"width_0_writes_no_pixels", ramp_to(8), 50, 0, 3, 3, 0, "", packed_rows, "", ""},
    {"width_0_with_four_billion_rows", "", 0, 0, 0xFFFFFFFFu, 3, 0, "", flip_rows, "", ""},
    {"bytes_per_pixel_0_with_four_billion_rows", "", 0, 7, 0xFFFFFFFFu, 0, 0, "",
     swap_red_blue | reverse_bytes, "", ""},
};

// GoogleTest finds this by argument-dependent lookup and prints the case name in a failure instead
// of a dump of the struct's bytes.
void PrintTo(const WriterCase& c, std::ostream* os) { *os << c.name; }

class WriterTable : public ::testing::TestWithParam<WriterCase> {};

TEST_P(WriterTable, WritesExpectedFile) {
    const WriterCase& c = GetParam();
    // Copies taken before the call, so that the last two checks can show that the writer reordered
    // bytes in its own storage and not in the caller's buffers.
    const std::string pixels_before = c.pixels;
    const std::string palette_before = c.palette;

    testsupport::ScratchDir dir;
    const std::string path = dir / "out.bmp";
    int status =
        save_bitmap(path, data(c.pixels), c.pixels_size, c.width, c.height, c.bytes_per_pixel,
                    c.palette_count, c.palette.empty() ? nullptr : data(c.palette), c.flags);
    EXPECT_EQ(status, 0);

    // Pixels start after the 14-byte file header, the 40-byte info header and the palette, which
    // is empty unless pixels are 1 byte wide.
    const std::uint32_t offset = static_cast<std::uint32_t>(54 + c.expected_palette.size());
    testsupport::BmpFields f;
    f.pixel_offset = offset;
    f.width = static_cast<std::int32_t>(c.width);
    // The header field is signed, so a height of 0xFFFFFFFF is expected there as the same 32 bits,
    // read as -1.
    f.height = static_cast<std::int32_t>(c.height);
    f.bit_count = static_cast<std::uint16_t>(8 * c.bytes_per_pixel);
    // The field repeats the caller's count, not the number of entries written: a count of 0 with
    // 1-byte pixels stores 0 although 256 grey entries follow. For other pixel sizes it is 0 even
    // when the caller passes 16 or 1000.
    f.colours_used = c.bytes_per_pixel == 1 ? c.palette_count : 0;
    EXPECT_EQ(testsupport::read_file(path), testsupport::bmp_file(f, c.expected_palette, c.expected_pixels));

    EXPECT_EQ(c.pixels, pixels_before);
    EXPECT_EQ(c.palette, palette_before);
}

// The case name becomes part of the test name, so it must be unique in the table and use only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Cases, WriterTable, ::testing::ValuesIn(writer_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// There is no length check here: the file must reach at least offset + 4 bytes.
std::uint32_t field32(const std::string& file, std::size_t offset) {
    return read_le32(data(file) + offset);
}

TEST(BmpWriter, OffsetsAndSizesOfTheFormat) {
    testsupport::ScratchDir dir;
    const std::string pixel = bytes({0, 0, 0, 0});
    save_bitmap(dir / "a.bmp", data(pixel), 4, 1, 1, 1, 0, nullptr, 0);
    // Offset 10 holds the start of the pixels. A count of 0 gives 256 entries: 54 + 256 * 4 =
    // 1078; the 16 entries below give 54 + 64 = 118.
    EXPECT_EQ(field32(testsupport::read_file(dir / "a.bmp"), 10), 1078u);
    save_bitmap(dir / "b.bmp", data(pixel), 4, 1, 1, 1, 16, nullptr, 0);
    EXPECT_EQ(field32(testsupport::read_file(dir / "b.bmp"), 10), 118u);
    const std::string source = ramp_to(18);
    save_bitmap(dir / "c.bmp", data(source), 0, 3, 2, 3, 0, nullptr, packed_rows);
    const std::string c = testsupport::read_file(dir / "c.bmp");
    // Two rows of 9 bytes, each padded to 12, after 54 bytes of headers: 54 + 24 = 78. Offset 2
    // must state the same total.
    EXPECT_EQ(c.size(), 78u);
    EXPECT_EQ(field32(c, 2), 78u);
}

TEST(BmpWriter, ReplacesAnExistingFile) {
    testsupport::ScratchDir dir;
    testsupport::write_file(dir / "old.bmp", std::string(5000, 'x'));
    const std::string pixel = bytes({1, 2, 3, 0});
    save_bitmap(dir / "old.bmp", data(pixel), 4, 1, 1, 3, 0, nullptr, 0);
    // 54 header bytes and one 4-byte row. Without truncation the file would keep its old 5000
    // bytes.
    EXPECT_EQ(testsupport::read_file(dir / "old.bmp").size(), 58u);
}

TEST(BmpWriter, ReportsAFailedWrite) {
    // A device that takes no bytes, where the system has one.
    const platform::FileHandle full = platform::open_for_reading("/dev/full");
    if (full == platform::invalid_file) GTEST_SKIP() << "no /dev/full on this system";
    platform::close_file(full);
    const std::string pixel = bytes({1, 2, 3, 0});
    // Opening succeeds here and writing fails, which is returned as -1; a failed open ends the
    // process instead, as the next test shows.
    EXPECT_EQ(save_bitmap("/dev/full", data(pixel), 4, 1, 1, 3, 0, nullptr, 0), -1);
}

// The failures that end the process, through bmp_tool: exit(-1), seen by the parent as 255.
TEST(BmpWriterExit, CannotOpenTheFile) {
    testsupport::ScratchDir dir;
    testsupport::write_file(dir / "pixel.raw", bytes({1, 2, 3, 0}));
    // The directory "missing" is not created, so the open fails with ENOENT.
    const std::string path = dir / "missing/out.bmp";
    const testsupport::ProcessResult r = fixture::run_bmp_tool(
        {"save", path, dir / "pixel.raw", "1", "1", "3", "0", "-", "0"}, dir.path());
    EXPECT_EQ(r.exit_status, 255);
    EXPECT_EQ(r.standard_error, "Could not open " + path + " (" + std::strerror(ENOENT) + ")\n");
}

TEST(BmpWriterExit, RefusesMoreThan256PaletteEntriesBeforeCreatingTheFile) {
    testsupport::ScratchDir dir;
    testsupport::write_file(dir / "pixel.raw", bytes({1, 0, 0, 0}));
    // The file really holds 257 entries, one over the limit, so the count matches the data and
    // only the limit can cause the refusal. Pixels are 1 byte wide because other sizes ignore the
    // count.
    testsupport::write_file(dir / "palette", std::string(4 * 257, '\x11'));
    const std::string path = dir / "out.bmp";
    const testsupport::ProcessResult r = fixture::run_bmp_tool(
        {"save", path, dir / "pixel.raw", "1", "1", "1", "257", dir / "palette", "0"}, dir.path());
    EXPECT_EQ(r.exit_status, 255);
    EXPECT_EQ(r.standard_error, path + ": Too many palette entries (257, at most 256)\n");
    // The missing file shows that the count is checked before the output is opened.
    EXPECT_EQ(testsupport::snapshot(dir.path()).count("out.bmp"), 0u);
}

TEST(BmpWriterExit, RefusesAnImageWhoseFileSizeDoesNotFit32Bits) {
    testsupport::ScratchDir dir;
    const std::string path = dir / "out.bmp";
    // Arguments after the file name; "-" passes no pixels, so none can be read before the
    // refusal. 2^30 pixels of 4 bytes would wrap a 32-bit stride to 0.
    const std::vector<std::string> cases[] = {
        {"-", "0x40000000", "1", "4", "0", "-", "1"},
        {"-", "0x10000", "0x10000", "1", "0", "-", "4"},
        {"-", "1", "1", "3", "0", "-", "0", "0xFFFFFFF0"},
    };
    // The second case has 0x10000 rows of 0x10000 bytes, 2^32 in all, which would wrap to 0. The
    // third passes an explicit pixels_size: 0xFFFFFFF0 alone fits 32 bits, but adding the 54
    // header bytes does not.
    for (const std::vector<std::string>& arguments : cases) {
        std::vector<std::string> command{"save", path};
        command.insert(command.end(), arguments.begin(), arguments.end());
        SCOPED_TRACE(arguments[1] + " x " + arguments[2]);
        const testsupport::ProcessResult r = fixture::run_bmp_tool(command, dir.path());
        EXPECT_EQ(r.exit_status, 255);
        EXPECT_EQ(r.standard_error, path + ": Image too large for a bitmap file\n");
    }
    // No case puts an input file in the directory, so anything found here would be an output
    // created before the refusal.
    EXPECT_TRUE(testsupport::snapshot(dir.path()).empty());
}

}  // namespace
