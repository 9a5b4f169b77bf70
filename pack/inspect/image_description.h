// image_description.h - what an entry is as a picture, from its first bytes alone, for list.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "archive.h"
#include "bmp_reader.h"
#include "entry.h"
#include "platform.h"

// What the reader would take for other than the file holds, where its header checks pass.
enum class ImageFault {
    none,
    short_header,       // an information header of fewer than 40 bytes, read as one of 40
    palette_elsewhere,  // a palette after a longer header (V4, V5), taken from byte 54
};

struct ImageReport {
    bool bitmap = false;  // the entry's bytes start with a BMP file header ("BM")
    bmp::DescribeStatus status = bmp::DescribeStatus::ok;
    bmp::BitmapDescription description;
    ImageFault fault = ImageFault::none;  // checked before `status`, which it overrides
    std::uint32_t header_size = 0;        // the information header's, as its first field says
};

// Reads only the header bytes of each entry it is given: a compressed entry is inflated just
// far enough to give them. The size the reader judges against is the entry's unpacked size
// (a compressed entry's stream is taken to inflate as a whole: `test` tells whether it does).
class ImageDescriber {
public:
    ImageReport describe(platform::FileHandle archive, std::uint64_t file_size, const EntryRecord& record);

private:
    // Small payloads usually follow one another, so their first bytes are read a window at a
    // time; a large payload's are read alone. False when the bytes cannot all be had.
    bool read(platform::FileHandle archive, std::uint64_t offset, unsigned char* out, std::size_t size,
              std::uint32_t payload);

    static constexpr std::size_t window_size = 16 << 10;
    StreamInflater inflater_{512, 64};
    std::unique_ptr<unsigned char[]> window_;
    std::uint64_t window_start_ = 0;
    std::size_t window_length_ = 0;
};
