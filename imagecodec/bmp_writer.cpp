// bmp_writer.cpp - the BMP writer: palette, pixel conversion, headers and the file.
#include "bmp_writer.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "byte_order.h"
#include "platform.h"

namespace bmp {

namespace {

// The file header's 14 bytes and the information header's 40 stand back to back, so the palette,
// or the pixels when there is none, starts at byte 54.
constexpr std::uint32_t headers_length = 14 + 40;

// Reads palette_length and pixel_block_length from `out`, so both must be set before the call. A
// 24-bit picture 3 wide and 2 high has two rows of 12 bytes and no palette: file size 54 + 24 =
// 78, pixel offset 54. Header bytes not written here keep the value they had in `out`, which is
// zero for a fresh EncodedBitmap.
void fill_headers(EncodedBitmap& out, std::uint32_t width, std::uint32_t height,
                  std::uint32_t bytes_per_pixel, std::uint32_t colours_used) {
    unsigned char* f = out.file_header;
    f[0] = 'B';
    f[1] = 'M';
    // encode_bitmap has already refused a total that does not fit 32 bits, so this sum does not
    // wrap.
    write_le32(f + 2, headers_length + out.palette_length + out.pixel_block_length);
    write_le32(f + 10, headers_length + out.palette_length);

    unsigned char* i = out.info_header;
    write_le32(i + 0, 40);
    write_le32(i + 4, width);
    write_le32(i + 8, height);
    write_le16(i + 12, 1);
    write_le16(i + 14, static_cast<std::uint16_t>(bytes_per_pixel * 8));
    // Holds the caller's count as passed: a 0 stands for the full 256 entries, which is also what
    // encode_bitmap stores for it.
    write_le32(i + 32, colours_used);
}

// Reverses the first min(bytes_per_pixel, 4) bytes of every pixel in the row. Two- and
// three-byte pixels thus have their own bytes reversed (b0 b1 -> b1 b0, b0 b1 b2 -> b2 b1 b0);
// one-byte pixels are unchanged.
void reverse_pixel_bytes(unsigned char* row, std::uint32_t width, std::uint32_t bytes_per_pixel) {
    const std::uint32_t span = std::min<std::uint32_t>(bytes_per_pixel, 4);
    if (span < 2) return;
    for (std::uint32_t k = 0; k < width; ++k) {
        unsigned char* p = row + static_cast<std::size_t>(k) * bytes_per_pixel;
        std::reverse(p, p + span);
    }
}

// Touches p[2], so the pixel must have at least three bytes; a fourth byte stays where it is.
void swap_pixel_red_blue(unsigned char* row, std::uint32_t width, std::uint32_t bytes_per_pixel) {
    for (std::uint32_t k = 0; k < width; ++k) {
        unsigned char* p = row + static_cast<std::size_t>(k) * bytes_per_pixel;
        std::swap(p[0], p[2]);
    }
}

}  // namespace

SaveStatus encode_bitmap(const unsigned char* pixels, std::uint32_t pixels_size,
                         std::uint32_t width, std::uint32_t height, std::uint32_t bytes_per_pixel,
                         std::uint32_t palette_count, const unsigned char* palette,
                         SaverFlags flags, EncodedBitmap& out) {
    const bool flip = flags & flip_rows;
    // The flag is ignored for one- and two-byte pixels, which have no third byte to swap.
    const bool swap = (flags & swap_red_blue) && bytes_per_pixel >= 3;
    const bool packed = flags & packed_rows;
    const bool reverse = flags & reverse_bytes;

    const bool indexed = bytes_per_pixel == 1;
    // This also keeps palette_length within the 1024 bytes of out.palette. For other depths
    // palette_count is not used at all.
    if (indexed && palette_count > max_palette_entries) return SaveStatus::palette_too_large;

    // Sizes in 64 bits: the result must fit the 32-bit file-size field, and nothing here
    // may wrap into a small allocation.
    const std::uint64_t row_length = std::uint64_t{width} * bytes_per_pixel;
    // Rounds up to a multiple of four: 3 pixels of 3 bytes give 9, stored as 12, while 12 stays
    // 12.
    const std::uint64_t stride = (row_length + 3) & ~std::uint64_t{3};
    // The distance between rows in the source: packed rows follow each other directly, others
    // already carry their padding.
    const std::uint64_t pitch = packed ? row_length : stride;
    const bool convert = flip || swap || packed || reverse;
    const std::uint64_t palette_length =
        indexed ? (palette_count == 0 ? max_palette_entries : palette_count) * 4 : 0;
    // With a copy the length follows from the dimensions and pixels_size is not used; without one,
    // pixels_size is taken as given.
    const std::uint64_t block_length = convert ? stride * height : pixels_size;
    if (headers_length + palette_length + block_length >
            std::numeric_limits<std::uint32_t>::max() ||
        std::uint64_t{bytes_per_pixel} * 8 > std::numeric_limits<std::uint16_t>::max())
        return SaveStatus::image_too_large;

    // The grey ramp is the default palette. The caller's entries then overwrite its start, so an
    // indexed picture without a palette comes out grey.
    for (std::uint32_t i = 0; i < max_palette_entries; ++i) {
        unsigned char* entry = out.palette + 4 * i;
        entry[0] = entry[1] = entry[2] = static_cast<unsigned char>(i);
        entry[3] = 0;
    }
    out.palette_length = static_cast<std::uint32_t>(palette_length);
    // A palette passed with a count of 0 must hold all 1024 bytes.
    if (palette && palette_length > 0) std::memcpy(out.palette, palette, palette_length);
    if (reverse) {
        for (std::uint32_t i = 0; i < max_palette_entries; ++i)
            std::reverse(out.palette + 4 * i, out.palette + 4 * i + 4);
    }

    out.pixel_block_length = static_cast<std::uint32_t>(block_length);
    if (!convert) {
        out.converted.reset();
        out.pixel_block = pixels;
    } else {
        // Value-initialised, so the row padding that a packed source does not supply is zero.
        out.converted.reset(new unsigned char[block_length]());
        // A zero stride leaves nothing to copy, however many rows there are.
        for (std::uint32_t r = 0; stride > 0 && r < height; ++r) {
            // Flipping three rows sends source row 0 to row 2, 1 to 1 and 2 to 0.
            const std::uint32_t d = flip ? height - 1 - r : r;
            unsigned char* row = out.converted.get() + d * stride;
            std::memcpy(row, pixels + r * pitch, pitch);
            // Reversal comes before the swap, and the order matters for four bytes: b0 b1 b2 b3
            // becomes b3 b2 b1 b0, then b1 b2 b3 b0. For three bytes the two cancel out.
            if (reverse) reverse_pixel_bytes(row, width, bytes_per_pixel);
            if (swap) swap_pixel_red_blue(row, width, bytes_per_pixel);
        }
        out.pixel_block = out.converted.get();
    }

    fill_headers(out, width, height, bytes_per_pixel, indexed ? palette_count : 0);
    return SaveStatus::ok;
}

SaveStatus write_bitmap(const std::string& file_name, const EncodedBitmap& bitmap, int& error) {
    platform::FileHandle file = platform::create_for_writing(file_name);
    if (file == platform::invalid_file) {
        error = platform::last_error();
        return SaveStatus::open_failed;
    }
    const struct {
        const void* data;
        std::size_t size;
    } blocks[] = {
        {bitmap.file_header, sizeof bitmap.file_header},
        {bitmap.info_header, sizeof bitmap.info_header},
        {bitmap.palette, bitmap.palette_length},
        {bitmap.pixel_block, bitmap.pixel_block_length},
    };
    bool written = true;
    for (const auto& block : blocks) {
        // A picture without a palette, or without pixels, has nothing to write for that block.
        if (block.size == 0) continue;
        if (!platform::write_all(file, block.data, block.size)) {
            // Taken at once, before closing the file can replace the system's error number.
            error = platform::last_error();
            written = false;
            break;
        }
    }
    // The file is closed after a failed write too, but then the error of the write is the one
    // kept.
    if (platform::close_file(file) != 0 && written) {
        error = platform::last_error();
        written = false;
    }
    return written ? SaveStatus::ok : SaveStatus::write_failed;
}

}  // namespace bmp

// Refused arguments and a file that cannot be created end the process with a message; a failed
// write or close only returns -1, silently.
int save_bitmap(const std::string& file_name, const unsigned char* pixels,
                std::uint32_t pixels_size, std::uint32_t width, std::uint32_t height,
                std::uint32_t bytes_per_pixel, std::uint32_t palette_count,
                const unsigned char* palette, SaverFlags flags) {
    bmp::EncodedBitmap bitmap;
    switch (bmp::encode_bitmap(pixels, pixels_size, width, height, bytes_per_pixel, palette_count,
                               palette, flags, bitmap)) {
        case bmp::SaveStatus::palette_too_large:
            std::fprintf(stderr, "%s: Too many palette entries (%u, at most 256)\n",
                         file_name.c_str(), palette_count);
            std::exit(-1);
        case bmp::SaveStatus::image_too_large:
            std::fprintf(stderr, "%s: Image too large for a bitmap file\n", file_name.c_str());
            std::exit(-1);
        default:
            break;
    }
    int error = 0;
    switch (bmp::write_bitmap(file_name, bitmap, error)) {
        case bmp::SaveStatus::open_failed:
            std::fprintf(stderr, "Could not open %s (%s)\n", file_name.c_str(),
                         platform::error_text(error).c_str());
            std::exit(-1);
        case bmp::SaveStatus::ok:
            return 0;
        default:
            return -1;
    }
}
