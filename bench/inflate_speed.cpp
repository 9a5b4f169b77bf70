// inflate_speed.cpp - inflation alone, entry by entry: zlib, libdeflate by itself, the structure
// walk that guards it, and the guarded inflater tolvane can be built with.
//
//   inflate_speed ARCHIVE.pak     prints seconds summed over the compressed entries
#include <libdeflate.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>

#include "byte_order.h"
#include "inflate.h"
#include "scratch.h"
#include "zlib_check.h"

namespace {

template <typename F>
double seconds(F f) {
    auto start = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: inflate_speed ARCHIVE.pak\n");
        return 2;
    }
    const std::string archive = testsupport::read_file(argv[1]);
    const auto* bytes = reinterpret_cast<const unsigned char*>(archive.data());
    const std::uint32_t count = read_le32(bytes + archive.size() - 8);
    const unsigned char* record = bytes + archive.size() - 8 - read_le32(bytes + archive.size() - 4);
    libdeflate_decompressor* d = libdeflate_alloc_decompressor();
    std::unique_ptr<unsigned char[]> out;
    std::size_t capacity = 0;
    double zlib = 0, alone = 0, walk = 0, guarded = 0;
    for (std::uint32_t i = 0; i < count; ++i) {
        const unsigned char* payload = bytes + read_le32(record);
        const std::uint32_t stored = read_le32(record + 4), unpacked = read_le32(record + 8);
        record += 16 + 2 * static_cast<std::size_t>(read_le32(record + 12));
        if (stored == 0 || stored == unpacked) continue;
        if (unpacked > capacity) {
            out.reset(new unsigned char[unpacked]);
            capacity = unpacked;
            for (std::size_t k = 0; k < capacity; k += 4096) out[k] = 0;  // fault the pages in once
        }
        std::size_t n = unpacked;
        zlib += seconds([&] { inflate_with_zlib(payload, stored, out.get(), &n); });
        alone += seconds([&] {
            std::size_t in_used, produced;
            libdeflate_zlib_decompress_ex(d, payload, stored, out.get(), unpacked, &in_used, &produced);
        });
        walk += seconds([&] { zlib_structure_acceptable(payload, stored, unpacked); });
        n = unpacked;
        guarded += seconds([&] { inflate_with_libdeflate(payload, stored, out.get(), &n); });
    }
    libdeflate_free_decompressor(d);
    std::printf("%.3f %.3f %.3f %.3f\n", zlib, alone, walk, guarded);
    return 0;
}
