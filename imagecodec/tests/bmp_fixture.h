// bmp_fixture.h - BMP files assembled in tests, field by field.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include "byte_order.h"
#include "scratch.h"

namespace fixture {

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

inline const unsigned char* data(const std::string& s) {
    return reinterpret_cast<const unsigned char*>(s.data());
}

// The first `count` entries of the grey ramp, each (i, i, i, 0), or (0, i, i, i) reversed.
inline std::string grey_ramp(int count, bool reversed = false) {
    std::string out;
    for (int i = 0; i < count; ++i) {
        const char g = static_cast<char>(i);
        out += reversed ? std::string{'\0', g, g, g} : std::string{g, g, g, '\0'};
    }
    return out;
}

struct Fields {
    std::uint32_t file_size = 0;     // 0: the length of the assembled file
    std::uint32_t pixel_offset = 0;  // 0: right after the headers and the palette
    std::int32_t width = 0;
    std::int32_t height = 0;
    std::uint16_t bit_count = 24;
    std::uint32_t colours_used = 0;
    std::uint32_t info_size = 40;
};

// Headers, then `palette` at offset 54, then zeros up to the pixel offset, then `pixels`.
inline std::string bmp(Fields f, const std::string& palette, const std::string& pixels) {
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

// Runs bmp_tool (bmp_tool.cpp) in `directory`. The failures of save_bitmap and load_bitmap
// end the process, so they are watched from outside it, in a process of its own.
inline testsupport::ProcessResult run_bmp_tool(const std::vector<std::string>& arguments,
                                               const std::string& directory) {
    std::vector<std::string> argv{TOLVANE_BMP_TOOL};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return testsupport::run_process(argv, directory);
}

}  // namespace fixture
