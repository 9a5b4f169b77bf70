// bmp_tool.cpp - save_bitmap and load_bitmap from the command line, for the interoperation
// tests and for the tests of the failures that end the process.
//
//   bmp_tool save OUT.bmp RAW WIDTH HEIGHT BYTES_PER_PIXEL PALETTE_COUNT PALETTE|- FLAGS
//                 [PIXELS_SIZE]
//       writes the bytes of the file RAW and of the palette file with save_bitmap, passing a
//       null pointer for "-"; pixels_size is PIXELS_SIZE when given, else the length of RAW.
//   bmp_tool load IN.bmp FLAGS DUMP
//       reads IN.bmp with load_bitmap and writes to DUMP six little-endian 32-bit values
//       (pixels_size, width, height, bytes_per_pixel, stride, palette_count; palette_count
//       is -1 when it was not written), then palette_count palette entries, then the pixels.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

#include "bmp_reader.h"
#include "bmp_writer.h"
#include "byte_order.h"
#include "platform.h"

namespace {

std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        std::fprintf(stderr, "bmp_tool: cannot read %s\n", path.c_str());
        std::exit(2);
    }
    return std::string(std::istreambuf_iterator<char>(in), {});
}

std::uint32_t number(const char* text) {
    return static_cast<std::uint32_t>(std::strtoul(text, nullptr, 0));
}

const unsigned char* bytes(const std::string& s) {
    return reinterpret_cast<const unsigned char*>(s.data());
}

}  // namespace

int main(int argc, char** argv) {
    platform::init_process();
    const std::string command = argc > 1 ? argv[1] : "";
    if (command == "save" && (argc == 10 || argc == 11)) {
        const bool no_pixels = std::string(argv[3]) == "-";
        const bool no_palette = std::string(argv[8]) == "-";
        const std::string pixels = no_pixels ? "" : slurp(argv[3]);
        const std::string palette = no_palette ? "" : slurp(argv[8]);
        const std::uint32_t pixels_size =
            argc == 11 ? number(argv[10]) : static_cast<std::uint32_t>(pixels.size());
        return save_bitmap(argv[2], no_pixels ? nullptr : bytes(pixels), pixels_size,
                           number(argv[4]), number(argv[5]), number(argv[6]), number(argv[7]),
                           no_palette ? nullptr : bytes(palette), number(argv[9])) == 0
                   ? 0
                   : 1;
    }
    if (command == "load" && argc == 5) {
        unsigned char* pixels = nullptr;
        std::int32_t values[6] = {0, 0, 0, 0, 0, -1};
        unsigned char palette_buffer[1024];
        unsigned char* palette = palette_buffer;
        load_bitmap(argv[2], &pixels, &values[0], &values[1], &values[2], &values[3], &values[4],
                    number(argv[3]), &values[5], &palette);
        std::string dump;
        for (std::int32_t v : values) {
            unsigned char b[4];
            write_le32(b, static_cast<std::uint32_t>(v));
            dump.append(reinterpret_cast<char*>(b), 4);
        }
        if (values[5] > 0)
            dump.append(reinterpret_cast<char*>(palette_buffer),
                        4 * static_cast<std::size_t>(values[5]));
        dump.append(reinterpret_cast<char*>(pixels), static_cast<std::size_t>(values[0]));
        delete[] pixels;
        std::ofstream out(argv[4], std::ios::binary);
        out << dump;
        return out ? 0 : 2;
    }
    std::fprintf(stderr, "usage: bmp_tool save|load ...\n");
    return 2;
}
