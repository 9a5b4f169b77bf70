// bmp_writer.h - writes pixel buffers as uncompressed BMP files.
//
// save_bitmap is the program-facing writer: it ends the process when the file cannot be
// created or the arguments cannot describe a BMP file. The work itself is done by
// bmp::encode_bitmap and bmp::write_bitmap, which return a status and never print.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

using SaverFlags = std::uint32_t;

constexpr SaverFlags flip_rows = 0x1;
constexpr SaverFlags swap_red_blue = 0x2;
constexpr SaverFlags packed_rows = 0x4;
constexpr SaverFlags reverse_bytes = 0x8;

// Returns 0 when every block was written and the file closed cleanly, -1 otherwise.
using ImageSaver = int (*)(const std::string& file_name, const unsigned char* pixels,
                           std::uint32_t pixels_size, std::uint32_t width, std::uint32_t height,
                           std::uint32_t bytes_per_pixel, std::uint32_t palette_count,
                           const unsigned char* palette, SaverFlags flags);

int save_bitmap(const std::string& file_name, const unsigned char* pixels,
                std::uint32_t pixels_size, std::uint32_t width, std::uint32_t height,
                std::uint32_t bytes_per_pixel, std::uint32_t palette_count,
                const unsigned char* palette, SaverFlags flags);

namespace bmp {

enum class SaveStatus {
    ok,
    palette_too_large,  // palette_count above 256
    image_too_large,    // the file size or the bit count does not fit its header field
    open_failed,
    write_failed,  // a write or the close failed
};

constexpr std::uint32_t max_palette_entries = 256;

// A BMP file ready to be written: headers, palette and pixel block.
struct EncodedBitmap {
    unsigned char file_header[14] = {};
    unsigned char info_header[40] = {};
    unsigned char palette[4 * max_palette_entries] = {};
    std::uint32_t palette_length = 0;
    std::unique_ptr<unsigned char[]> converted;  // owns pixel_block when a copy was made
    const unsigned char* pixel_block = nullptr;
    std::uint32_t pixel_block_length = 0;
};

// Builds the file's blocks. The caller's pixels and palette are only read; when a copy is
// made, `pixels` must hold `height` rows of the source pitch.
SaveStatus encode_bitmap(const unsigned char* pixels, std::uint32_t pixels_size,
                         std::uint32_t width, std::uint32_t height, std::uint32_t bytes_per_pixel,
                         std::uint32_t palette_count, const unsigned char* palette,
                         SaverFlags flags, EncodedBitmap& out);

// Creates (or truncates) the file and writes the blocks in order. On open_failed and
// write_failed, `error` holds the system's error number.
SaveStatus write_bitmap(const std::string& file_name, const EncodedBitmap& bitmap, int& error);

}  // namespace bmp
