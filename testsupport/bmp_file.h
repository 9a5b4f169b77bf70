// bmp_file.h - BMP files assembled field by field, for the codec's tests and the fuzz seeds.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>

#include "byte_order.h"

namespace testsupport {

inline std::string bytes(std::initializer_list<int> values) {
    std::string out;
    for (int v : values) out.push_back(static_cast<char>(v));
    return out;
}

inline std::string le16(std::uint16_t v) {
    unsigned char b[2];
    write_le16(b, v);
    return std::string(reinterpret_cast<char*>(b), 2);
}

inline std::string le32(std::uint32_t v) {
    unsigned char b[4];
    write_le32(b, v);
    return std::string(reinterpret_cast<char*>(b), 4);
}

struct BmpFields {
    std::int32_t width = 0;
    std::int32_t height = 0;
    std::uint16_t bit_count = 24;
    std::uint32_t colours_used = 0;
    std::uint32_t info_size = 40;
    std::uint32_t pixel_offset = 0;  // 0: right after the headers and the palette
    std::uint32_t file_size = 0;     // 0: the length of the assembled file
};

// Headers, then `palette` at offset 54, then zeros up to the pixel offset, then `pixels`.
inline std::string bmp_file(BmpFields f, const std::string& palette, const std::string& pixels) {
    if (f.pixel_offset == 0) f.pixel_offset = static_cast<std::uint32_t>(54 + palette.size());
    std::string body = palette;
    if (54 + body.size() < f.pixel_offset) body.resize(f.pixel_offset - 54, '\0');
    body += pixels;
    if (f.file_size == 0) f.file_size = static_cast<std::uint32_t>(54 + body.size());
    std::string out = "BM" + le32(f.file_size) + le32(0) + le32(f.pixel_offset);
    out += le32(f.info_size) + le32(static_cast<std::uint32_t>(f.width)) +
           le32(static_cast<std::uint32_t>(f.height)) + le16(1) + le16(f.bit_count) + le32(0) +
           le32(0) + le32(0) + le32(0) + le32(f.colours_used) + le32(0);
    return out + body;
}

}  // namespace testsupport
