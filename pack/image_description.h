// image_description.h - what an entry is as a picture, from its first bytes alone, for list.
#pragma once

#include <cstdint>

#include "archive.h"
#include "bmp_reader.h"
#include "entry.h"
#include "platform.h"

struct ImageReport {
    bool bitmap = false;  // the entry's bytes start with a BMP file header ("BM")
    bmp::DescribeStatus status = bmp::DescribeStatus::ok;
    bmp::BitmapDescription description;
};

// Reads only the header bytes of each entry it is given: a compressed entry is inflated just
// far enough to give them. The size the reader judges against is the entry's unpacked size
// (a compressed entry's stream is taken to inflate as a whole: `test` tells whether it does).
class ImageDescriber {
public:
    ImageReport describe(platform::FileHandle archive, std::uint64_t file_size, const EntryRecord& record);

private:
    StreamInflater inflater_{4 << 10, 256};
};
