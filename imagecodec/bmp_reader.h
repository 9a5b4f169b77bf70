// bmp_reader.h - reads uncompressed BMP files into pixel buffers.
//
// load_bitmap is the program-facing reader: it ends the process when the file cannot be
// opened or is refused. The work is done by functions that return a status: bmp::read_bitmap
// for a file, bmp::decode_bitmap for a file's bytes held in memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

using LoaderFlags = std::uint32_t;

constexpr LoaderFlags reject_8bit = 0x01;
constexpr LoaderFlags reject_16bit = 0x02;
constexpr LoaderFlags reject_24bit = 0x04;
constexpr LoaderFlags reject_32bit = 0x08;
constexpr LoaderFlags expand_palette = 0x10;

// `*pixels` receives a buffer allocated with new[], which the caller releases with delete[].
// When `palette` is not null, `*palette` addresses the caller's buffer of 1024 bytes.
using ImageLoader = void (*)(const std::string& file_name, unsigned char** pixels,
                             std::int32_t* pixels_size, std::int32_t* width, std::int32_t* height,
                             std::int32_t* bytes_per_pixel, std::int32_t* stride, LoaderFlags flags,
                             std::int32_t* palette_count, unsigned char** palette);

void load_bitmap(const std::string& file_name, unsigned char** pixels, std::int32_t* pixels_size,
                 std::int32_t* width, std::int32_t* height, std::int32_t* bytes_per_pixel,
                 std::int32_t* stride, LoaderFlags flags, std::int32_t* palette_count,
                 unsigned char** palette);

namespace bmp {

constexpr std::size_t headers_size = 54;
constexpr std::uint32_t palette_capacity = 256;

enum class ReadStatus {
    ok,
    open_failed,
    read_failed,        // the system reported an error while reading
    unsupported_depth,  // refused by a reject bit
    too_short,          // fewer bytes than the two headers
    too_large,          // a size that does not fit 31 bits, or a dimension of -2^31
    pixels_missing,     // the pixel block runs past the end of the file
};

// The header fields the reader uses.
struct BitmapHeader {
    std::uint32_t pixel_offset = 0;
    std::int32_t stored_width = 0;
    std::int32_t stored_height = 0;
    std::uint16_t bit_count = 0;
    std::uint32_t colours_used = 0;
};

BitmapHeader decode_header(const unsigned char* headers);

// What a file with a given header becomes, checked against the file's size.
struct BitmapLayout {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t bytes_per_pixel = 0;
    std::uint32_t stride = 0;
    std::uint32_t pixels_size = 0;    // of the stored block
    std::uint32_t palette_count = 0;  // entries read, at most 256
    bool top_down = false;
};

ReadStatus plan_bitmap(const BitmapHeader& header, LoaderFlags flags, std::uint64_t file_size,
                       BitmapLayout& layout);

// A loaded picture, bottom row first.
struct LoadedBitmap {
    std::unique_ptr<unsigned char[]> pixels;
    std::uint32_t pixels_size = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t bytes_per_pixel = 0;
    std::uint32_t stride = 0;
    bool has_palette = false;  // an unexpanded one-byte-per-pixel picture
    std::uint32_t palette_count = 0;
    unsigned char palette[4 * palette_capacity] = {};
    std::uint16_t bit_count = 0;  // as stored, also for a refused file
};

// What the headers alone say about a file, for describing one without reading its pixels.
struct BitmapDescription {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint16_t bit_count = 0;
    std::uint32_t palette_count = 0;  // as the reader would read it; 0 but for 8 bits
    bool top_down = false;
    std::uint32_t compression = 0;    // the information header's field, which the reader ignores
};

enum class DescribeStatus {
    ok,
    too_short,          // fewer bytes than the two headers
    too_large,          // as ReadStatus::too_large
    pixels_missing,     // the pixel block runs past `file_size`
    unsupported_depth,  // not 8, 16, 24 or 32 bits: the reader gives no pixels
    compressed,         // compressed rows, which the reader would take as uncompressed
};

// Describes the file whose first `size` bytes are `data` (only the 54 header bytes are read)
// and which holds `file_size` bytes in all, by the checks read_bitmap makes with no reject
// bit set, and two it does not make: a depth it gives no pixels for, and a compression other
// than none (or bit fields, for 16 and 32 bits, whose rows are stored uncompressed). `out`
// is filled whenever the headers are there, also when the status is not ok.
DescribeStatus describe_bitmap(const unsigned char* data, std::size_t size, std::uint64_t file_size,
                               BitmapDescription& out);

// Parses a whole file held in memory. `out` is written only when the result is ok, except
// for out.bit_count, which names the depth of a file refused for it.
ReadStatus decode_bitmap(const unsigned char* data, std::size_t size, LoaderFlags flags,
                         LoadedBitmap& out);

// Reads the file `file_name`: the headers, the palette, and the pixel block in one read.
// On open_failed and read_failed, `error` holds the system's error number.
ReadStatus read_bitmap(const std::string& file_name, LoaderFlags flags, LoadedBitmap& out,
                       int& error);

}  // namespace bmp
