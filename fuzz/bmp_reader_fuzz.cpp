// bmp_reader_fuzz.cpp - the BMP reader's returning core on arbitrary bytes.
//
// The input's first byte is the LoaderFlags (its three high bits are ignored by the reader);
// the rest is the file. A refusal must follow the reject bits; a picture that loads must be
// exactly the file's rows, bottom row first, or their expansion through the palette the file
// holds at offset 54, with nothing in the buffers the file did not supply.
#include <algorithm>
#include <cstring>
#include <string>

#include "bmp_reader.h"
#include "byte_order.h"
#include "fuzz_check.h"

namespace {

using fuzz::require;

bool rejected(std::uint16_t bit_count, LoaderFlags flags) {
    switch (bit_count) {
        case 8: return (flags & reject_8bit) != 0;
        case 16: return (flags & reject_16bit) != 0;
        case 24: return (flags & reject_24bit) != 0;
        case 32: return (flags & reject_32bit) != 0;
        default: return false;
    }
}

std::uint64_t magnitude(std::int32_t v) { return v < 0 ? -static_cast<std::int64_t>(v) : v; }

// Palette entry `index` as the file supplies it: bytes past the file's end, and entries
// past the count in use, are zero.
void palette_entry(const unsigned char* file, std::size_t size, std::uint32_t count,
                   std::uint32_t index, unsigned char entry[4]) {
    for (std::size_t i = 0; i < 4; ++i) {
        std::size_t at = bmp::headers_size + 4 * std::size_t{index} + i;
        entry[i] = index < count && at < size ? file[at] : 0;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const LoaderFlags flags = data[0];
    const unsigned char* file = data + 1;
    const std::size_t file_size = size - 1;

    bmp::LoadedBitmap out;
    const bmp::ReadStatus status = bmp::decode_bitmap(file, file_size, flags, out);
    if (file_size < bmp::headers_size) {
        require(status == bmp::ReadStatus::too_short, "a file shorter than its headers was read");
        return 0;
    }
    const std::uint32_t pixel_offset = read_le32(file + 10);
    const std::int32_t stored_width = static_cast<std::int32_t>(read_le32(file + 18));
    const std::int32_t stored_height = static_cast<std::int32_t>(read_le32(file + 22));
    const std::uint16_t bit_count = read_le16(file + 28);
    const std::uint32_t colours_used = read_le32(file + 46);

    require((status == bmp::ReadStatus::unsupported_depth) == rejected(bit_count, flags),
            "the reject bits and the refusal disagree");

    // The description from the headers alone says what reading the whole file says.
    bmp::BitmapDescription described;
    bmp::LoadedBitmap plain;
    const bmp::ReadStatus read_plain = bmp::decode_bitmap(file, file_size, 0, plain);
    switch (bmp::describe_bitmap(file, bmp::headers_size, file_size, described)) {
        case bmp::DescribeStatus::too_large:
            require(read_plain == bmp::ReadStatus::too_large, "described too large, read otherwise");
            break;
        case bmp::DescribeStatus::pixels_missing:
            require(read_plain == bmp::ReadStatus::pixels_missing, "described truncated, read otherwise");
            break;
        case bmp::DescribeStatus::too_short:
            require(false, "54 header bytes described as too few");
            break;
        case bmp::DescribeStatus::ok:
            require(read_plain == bmp::ReadStatus::ok && described.width == plain.width &&
                        described.height == plain.height && described.bit_count == bit_count &&
                        described.palette_count == plain.palette_count,
                    "the description and the picture read disagree");
            break;
        case bmp::DescribeStatus::unsupported_depth:
        case bmp::DescribeStatus::compressed:
            // The reader gives something, but not the picture the file holds; or it finds
            // the file too short for rows it would take as uncompressed.
            require(read_plain == bmp::ReadStatus::ok || read_plain == bmp::ReadStatus::pixels_missing,
                    "a file described as unreadable for its depth or compression was refused for another reason");
            break;
    }
    if (status != bmp::ReadStatus::ok) return 0;

    const std::uint64_t width = magnitude(stored_width);
    const std::uint64_t height = magnitude(stored_height);
    const std::uint64_t file_bpp = bit_count / 8;
    const std::uint64_t stride = (width * file_bpp + 3) & ~std::uint64_t{3};
    require(out.width == width && out.height == height, "width or height is not the magnitude");
    require(out.pixels_size == 0 || out.pixels, "no buffer for the pixels");
    require(stride * height == 0 || pixel_offset + stride * height <= file_size,
            "a pixel block past the end of the file was accepted");

    if (file_bpp == 1 && (flags & expand_palette)) {
        require(!out.has_palette, "an expanded picture reports a palette");
        require(out.bytes_per_pixel == 3 && out.stride == width * 3 &&
                    out.pixels_size == width * 3 * height,
                "the expanded geometry");
        const std::uint32_t count = colours_used == 0 ? 256 : std::min<std::uint32_t>(colours_used, 256);
        for (std::uint64_t y = 0; y < height && width > 0; ++y) {
            const std::uint64_t stored_row = stored_height < 0 ? height - 1 - y : y;
            for (std::uint64_t x = 0; x < width; ++x) {
                const unsigned char index = file[pixel_offset + stored_row * stride + x];
                unsigned char entry[4];
                palette_entry(file, file_size, count, index, entry);
                require(std::memcmp(out.pixels.get() + y * width * 3 + x * 3, entry, 3) == 0,
                        "an expanded pixel is not its palette entry");
            }
        }
        return 0;
    }

    require(out.bytes_per_pixel == file_bpp && out.stride == stride &&
                out.pixels_size == stride * height,
            "the stored geometry");
    for (std::uint64_t y = 0; y < height && stride > 0; ++y) {
        const std::uint64_t stored_row = stored_height < 0 ? height - 1 - y : y;
        require(std::memcmp(out.pixels.get() + y * stride, file + pixel_offset + stored_row * stride,
                            stride) == 0,
                "a row is not the file's row");
    }
    require(out.has_palette == (file_bpp == 1), "has_palette");
    if (out.has_palette) {
        const std::uint32_t count = colours_used == 0 ? 256 : std::min<std::uint32_t>(colours_used, 256);
        require(out.palette_count == count, "palette_count");
        for (std::uint32_t index = 0; index < 256; ++index) {
            unsigned char entry[4];
            palette_entry(file, file_size, count, index, entry);
            require(std::memcmp(out.palette + 4 * index, entry, 4) == 0,
                    "a palette entry is not the file's");
        }
    }
    return 0;
}
