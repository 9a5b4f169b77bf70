// bmp_reader.cpp - the BMP reader: header checks, palette, pixel block, row order, expansion.
#include "bmp_reader.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <utility>

#include "byte_order.h"
#include "platform.h"

namespace bmp {

namespace {

// Every size is handed out through a signed 32-bit out-parameter.
constexpr std::uint64_t size_limit = std::numeric_limits<std::int32_t>::max();
// Its magnitude, 2147483648, is one more than a signed 32-bit out-parameter can hold.
constexpr std::int32_t no_magnitude = std::numeric_limits<std::int32_t>::min();

// Only these four depths can be refused. Any other depth, such as 4, passes whatever the flags
// say.
bool refused_depth(std::uint16_t bit_count, LoaderFlags flags) {
    return (bit_count == 8 && (flags & reject_8bit)) ||
           (bit_count == 16 && (flags & reject_16bit)) ||
           (bit_count == 24 && (flags & reject_24bit)) ||
           (bit_count == 32 && (flags & reject_32bit));
}

// The subtraction is unsigned, so it cannot overflow: -3 gives 3, and the lowest value gives
// 2147483648. describe_bitmap depends on that, as it calls this before plan_bitmap has refused
// such a value.
std::uint32_t magnitude(std::int32_t v) {
    return v < 0 ? 0u - static_cast<std::uint32_t>(v) : static_cast<std::uint32_t>(v);
}

// Turns the block as stored into the caller's picture: bottom row first, and expanded
// through the palette when asked.
void finish_bitmap(const BitmapLayout& layout, const unsigned char* palette_table,
                   std::unique_ptr<unsigned char[]> block, LoaderFlags flags, LoadedBitmap& out) {
    const std::size_t stride = layout.stride;
    // With no bytes to move the row loops are skipped: a zero stride can come with a height
    // of two billion rows.
    const bool empty = layout.pixels_size == 0;
    if (layout.top_down && !empty) {
        // Rows are swapped from both ends inwards, with bottom one past the lower row. With 5
        // rows, 0 and 4 change places, then 1 and 3, and the middle row stays.
        for (std::size_t top = 0, bottom = layout.height; top + 1 < bottom; ++top, --bottom) {
            unsigned char* a = block.get() + top * stride;
            std::swap_ranges(a, a + stride, block.get() + (bottom - 1) * stride);
        }
    }

    // Everything but bit_count is set here; the callers set that themselves, because they also
    // report it for refused files.
    out.width = layout.width;
    out.height = layout.height;
    out.has_palette = false;
    out.palette_count = 0;
    if (layout.bytes_per_pixel == 1 && (flags & expand_palette)) {
        // Expanded rows carry no padding: 5 pixels take 15 bytes here, against a stored stride of
        // 8.
        const std::size_t row_length = std::size_t{layout.width} * 3;
        // Cannot exceed the signed 32-bit limit, because plan_bitmap tested this same product
        // under the same flag.
        const std::size_t expanded_size = row_length * layout.height;
        std::unique_ptr<unsigned char[]> expanded(new unsigned char[expanded_size]);
        for (std::size_t y = 0; !empty && y < layout.height; ++y) {
            const unsigned char* in = block.get() + y * stride;
            unsigned char* to = expanded.get() + y * row_length;
            // Index 7 copies table bytes 28 to 30 and drops the fourth byte of the entry. An index
            // beyond palette_count still reads the table, which the callers zeroed, and so gives
            // black.
            for (std::size_t x = 0; x < layout.width; ++x, to += 3)
                std::memcpy(to, palette_table + 4 * in[x], 3);
        }
        out.pixels = std::move(expanded);
        out.pixels_size = static_cast<std::uint32_t>(expanded_size);
        out.bytes_per_pixel = 3;
        out.stride = static_cast<std::uint32_t>(row_length);
        return;
    }
    // The block changes owner without a copy, padding included.
    out.pixels = std::move(block);
    out.pixels_size = layout.pixels_size;
    out.bytes_per_pixel = layout.bytes_per_pixel;
    out.stride = layout.stride;
    if (layout.bytes_per_pixel == 1) {
        out.has_palette = true;
        out.palette_count = layout.palette_count;
        std::memcpy(out.palette, palette_table, 4 * layout.palette_count);
    }
}

}  // namespace

// Does no checking: the caller must supply at least headers_size bytes. The fields are
// little-endian, and a negative stored height marks rows stored top first.
BitmapHeader decode_header(const unsigned char* headers) {
    BitmapHeader h;
    h.pixel_offset = read_le32(headers + 10);
    h.stored_width = static_cast<std::int32_t>(read_le32(headers + 18));
    h.stored_height = static_cast<std::int32_t>(read_le32(headers + 22));
    h.bit_count = read_le16(headers + 28);
    h.colours_used = read_le32(headers + 46);
    return h;
}

// Works on numbers alone, without touching the file, so the in-memory and the file reader share
// its decisions. The depth is judged first, then the sizes, then the file's length, and the first
// failure is the one reported. The layout is written only on success.
ReadStatus plan_bitmap(const BitmapHeader& header, LoaderFlags flags, std::uint64_t file_size,
                       BitmapLayout& layout) {
    if (refused_depth(header.bit_count, flags)) return ReadStatus::unsupported_depth;
    if (header.stored_width == no_magnitude || header.stored_height == no_magnitude)
        return ReadStatus::too_large;

    BitmapLayout l;
    l.width = magnitude(header.stored_width);
    l.height = magnitude(header.stored_height);
    l.top_down = header.stored_height < 0;
    // Whole bytes only: 24 bits give 3, while 4 bits give 0, which makes the stride and the pixel
    // block empty.
    l.bytes_per_pixel = header.bit_count / 8u;

    const std::uint64_t row_length = std::uint64_t{l.width} * l.bytes_per_pixel;
    // Rounds up to a multiple of four: 5 bytes become 8, 6 become 8, and 8 stay 8. The sum is done
    // in 64 bits, so a huge width cannot wrap.
    const std::uint64_t stride = (row_length + 3) & ~std::uint64_t{3};
    // The stride is tested first, so the product of two values below 2^31 fits easily in 64 bits.
    // That test also catches an oversized stride when the height is zero.
    if (stride > size_limit || stride * l.height > size_limit) return ReadStatus::too_large;
    const bool expand = l.bytes_per_pixel == 1 && (flags & expand_palette);
    // The expanded stride is reported too, so it must fit even when there are no rows.
    const std::uint64_t expanded_stride = std::uint64_t{l.width} * 3;
    // A picture can fit as stored and still fail here: 30000 by 30000 at 8 bits is 900 million
    // bytes, but 2.7 billion once expanded.
    if (expand && (expanded_stride > size_limit || expanded_stride * l.height > size_limit))
        return ReadStatus::too_large;
    l.stride = static_cast<std::uint32_t>(stride);
    l.pixels_size = static_cast<std::uint32_t>(stride * l.height);

    // Added in 64 bits, since the offset alone can come close to 4 GiB. A 4 by 4 picture at 24
    // bits with offset 54 needs 54 + 48 = 102 bytes. The offset of an empty picture is not
    // examined, so nothing may be read through it.
    if (l.pixels_size > 0 && std::uint64_t{header.pixel_offset} + l.pixels_size > file_size)
        return ReadStatus::pixels_missing;

    // A count of zero stands for a full palette, and a larger claim is cut to the table's
    // capacity, which bounds the later palette copies.
    if (l.bytes_per_pixel == 1) {
        l.palette_count = header.colours_used == 0
                              ? palette_capacity
                              : std::min(header.colours_used, palette_capacity);
    }
    layout = l;
    return ReadStatus::ok;
}

// Judges a file from its headers alone: data needs only the first headers_size bytes, and
// file_size is given separately. Except for too_short, out is filled with what the headers say
// even when the verdict is a refusal.
DescribeStatus describe_bitmap(const unsigned char* data, std::size_t size, std::uint64_t file_size,
                               BitmapDescription& out) {
    constexpr std::uint32_t no_compression = 0, bit_fields = 3;
    if (size < headers_size) return DescribeStatus::too_short;
    const BitmapHeader header = decode_header(data);
    out = BitmapDescription();
    out.width = magnitude(header.stored_width);
    out.height = magnitude(header.stored_height);
    out.bit_count = header.bit_count;
    out.top_down = header.stored_height < 0;
    out.compression = read_le32(data + 30);
    // The sizes first, as if the file were long enough; what it lacks is judged last, so that
    // a compressed file, shorter than its rows would be, is called compressed.
    BitmapLayout layout;
    // With no flags and an unlimited file length, an unfit size is the only reason left for
    // plan_bitmap to refuse.
    if (plan_bitmap(header, 0, std::numeric_limits<std::uint64_t>::max(), layout) != ReadStatus::ok)
        return DescribeStatus::too_large;
    out.palette_count = layout.palette_count;
    const std::uint16_t bits = header.bit_count;
    // Depths such as 4 get this far because their zero stride passes the size checks.
    if (bits != 8 && bits != 16 && bits != 24 && bits != 32) return DescribeStatus::unsupported_depth;
    // Bit fields are accepted at 16 and 32 bits only; the same value at 24 bits counts as
    // compressed.
    if (out.compression != no_compression && !(out.compression == bit_fields && (bits == 16 || bits == 32)))
        return DescribeStatus::compressed;
    // The same header passed above, so only the real file length can make this second call fail.
    if (plan_bitmap(header, 0, file_size, layout) != ReadStatus::ok) return DescribeStatus::pixels_missing;
    return DescribeStatus::ok;
}

// Here size is both the buffer's length and the file length given to plan_bitmap, so its length
// check is what bounds the pixel copy below.
ReadStatus decode_bitmap(const unsigned char* data, std::size_t size, LoaderFlags flags,
                         LoadedBitmap& out) {
    if (size < headers_size) return ReadStatus::too_short;
    const BitmapHeader header = decode_header(data);
    BitmapLayout layout;
    const ReadStatus status = plan_bitmap(header, flags, size, layout);
    if (status != ReadStatus::ok) {
        out.bit_count = header.bit_count;
        return status;
    }

    // Entries the file does not supply stay zero.
    unsigned char palette_table[4 * palette_capacity] = {};
    // The subtraction cannot wrap, as shorter input was turned away above. With 16 entries claimed
    // and 70 bytes of input, min(64, 16) copies 16 bytes, which is 4 entries.
    const std::size_t palette_bytes =
        std::min<std::size_t>(4 * layout.palette_count, size - headers_size);
    if (palette_bytes > 0) std::memcpy(palette_table, data + headers_size, palette_bytes);

    std::unique_ptr<unsigned char[]> block(new unsigned char[layout.pixels_size]);
    // An empty block skips the copy because its offset was never checked and may point far outside
    // the data.
    if (layout.pixels_size > 0)
        std::memcpy(block.get(), data + header.pixel_offset, layout.pixels_size);

    out.bit_count = header.bit_count;
    finish_bitmap(layout, palette_table, std::move(block), flags, out);
    return ReadStatus::ok;
}

// Takes the same steps as decode_bitmap, but reads the headers, palette and pixels separately at
// their offsets. error is set only with open_failed and read_failed.
ReadStatus read_bitmap(const std::string& file_name, LoaderFlags flags, LoadedBitmap& out,
                       int& error) {
    platform::File file(platform::open_for_reading(file_name));
    if (!file.is_open()) {
        error = platform::last_error();
        return ReadStatus::open_failed;
    }

    const std::int64_t file_size = platform::file_size(file.get());
    if (file_size < 0) {
        error = platform::last_error();
        return ReadStatus::read_failed;
    }
    unsigned char headers[headers_size];
    const std::int64_t got = platform::read_at(file.get(), 0, headers, headers_size);
    if (got < 0) {
        error = platform::last_error();
        return ReadStatus::read_failed;
    }
    // A short read is not an error for read_at; the count has to be compared, and it is known not
    // to be negative here.
    if (static_cast<std::size_t>(got) < headers_size) return ReadStatus::too_short;

    const BitmapHeader header = decode_header(headers);
    BitmapLayout layout;
    const ReadStatus status =
        plan_bitmap(header, flags, static_cast<std::uint64_t>(file_size), layout);
    if (status != ReadStatus::ok) {
        // load_bitmap prints this depth when the status is unsupported_depth.
        out.bit_count = header.bit_count;
        return status;
    }

    // The palette always follows the two headers, whatever size the information header
    // claims. Entries the file does not supply stay zero.
    unsigned char palette_table[4 * palette_capacity] = {};
    // Only a negative result counts as failure. A short read is accepted and leaves the remaining
    // entries zero.
    if (layout.palette_count > 0 &&
        platform::read_at(file.get(), headers_size, palette_table, 4 * layout.palette_count) < 0) {
        error = platform::last_error();
        return ReadStatus::read_failed;
    }

    std::unique_ptr<unsigned char[]> block(new unsigned char[layout.pixels_size]);
    if (layout.pixels_size > 0) {
        const std::int64_t read =
            platform::read_at(file.get(), header.pixel_offset, block.get(), layout.pixels_size);
        if (read < 0) {
            error = platform::last_error();
            return ReadStatus::read_failed;
        }
        // The file shrank after its size was taken.
        if (static_cast<std::uint64_t>(read) < layout.pixels_size)
            return ReadStatus::pixels_missing;
    }

    out.bit_count = header.bit_count;
    finish_bitmap(layout, palette_table, std::move(block), flags, out);
    return ReadStatus::ok;
}

}  // namespace bmp

// Returns only on success; any failure prints one line to stderr and ends the program, so the
// out-parameters are never half filled. The caller takes over the pixel block, which came from
// new[] and must be released with delete[].
void load_bitmap(const std::string& file_name, unsigned char** pixels, std::int32_t* pixels_size,
                 std::int32_t* width, std::int32_t* height, std::int32_t* bytes_per_pixel,
                 std::int32_t* stride, LoaderFlags flags, std::int32_t* palette_count,
                 unsigned char** palette) {
    bmp::LoadedBitmap bitmap;
    int error = 0;
    const char* name = file_name.c_str();
    // Every status but ok exits inside the switch, so the code after it can rely on a complete
    // bitmap.
    switch (bmp::read_bitmap(file_name, flags, bitmap, error)) {
        case bmp::ReadStatus::ok:
            break;
        case bmp::ReadStatus::open_failed:
            std::fprintf(stderr, "Could not open %s (%s)\n", name,
                         platform::error_text(error).c_str());
            std::exit(-1);
        case bmp::ReadStatus::read_failed:
            std::fprintf(stderr, "Could not read %s (%s)\n", name,
                         platform::error_text(error).c_str());
            std::exit(-1);
        case bmp::ReadStatus::unsupported_depth:
            std::fprintf(stderr, "%s: Unsupported color depth (%d-bit)\n", name, bitmap.bit_count);
            std::exit(-1);
        case bmp::ReadStatus::too_short:
            std::fprintf(stderr, "%s: Not a bitmap file (shorter than its 54 header bytes)\n",
                         name);
            std::exit(-1);
        case bmp::ReadStatus::too_large:
            std::fprintf(stderr, "%s: Unsupported bitmap size\n", name);
            std::exit(-1);
        case bmp::ReadStatus::pixels_missing:
            std::fprintf(stderr, "%s: Truncated bitmap (the file ends inside its pixel data)\n",
                         name);
            std::exit(-1);
    }

    *pixels = bitmap.pixels.release();
    *pixels_size = static_cast<std::int32_t>(bitmap.pixels_size);
    *width = static_cast<std::int32_t>(bitmap.width);
    *height = static_cast<std::int32_t>(bitmap.height);
    *bytes_per_pixel = static_cast<std::int32_t>(bitmap.bytes_per_pixel);
    *stride = static_cast<std::int32_t>(bitmap.stride);
    // The palette is copied into a buffer the caller already owns, which needs 4 bytes for each
    // entry, up to palette_capacity entries. Without such a buffer, or when the bitmap has no
    // palette because it was expanded or is not 8-bit, palette_count is left untouched.
    if (bitmap.has_palette && palette && *palette) {
        *palette_count = static_cast<std::int32_t>(bitmap.palette_count);
        std::memcpy(*palette, bitmap.palette, 4 * bitmap.palette_count);
    }
}
