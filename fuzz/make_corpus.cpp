// make_corpus.cpp - writes the fuzz targets' seed corpus: make_fuzz_corpus fuzz/corpus
//
// The seeds are the archives and names the tests use: the bundled sample, the mutation
// test's archive, and the damaged and hostile shapes the driver must survive.
#include <sys/stat.h>

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "bmp_file.h"
#include "data.h"
#include "inflate_cases.h"
#include "pak_writer.h"
#include "sample.h"
#include "scratch.h"

namespace {

using namespace testsupport;

// Pairs of file name and archive bytes. The damaged entries are built by the usual helpers and
// then have one field overwritten, so the rest of each entry stays as the helper made it.
std::vector<std::pair<std::string, std::string>> archives() {
    PakEntry wrapping = stored_entry("wrap", "x");
    wrapping.name_length = 0x80000002u;  // 2 * name_length wraps 32 bits to 4
    PakEntry huge_claim = compressed_entry("claim.bin", std::string(3000, 'z'));
    // Claims 4294967295 bytes for a payload that inflates to 3000, so the claim cannot be relied
    // on as an allocation size.
    huge_claim.unpacked_size = 0xFFFFFFFFu;
    PakEntry outside = stored_entry("outside.bin", "abc");
    // Even with the three payload bytes added this offset stays below 2^32, so the range does not
    // wrap; it has to be compared with the file's size. In outside.pak it sits between two
    // ordinary entries.
    outside.data_offset = 0xFFFFFFF0u;
    PakEntry garbage = stored_entry("garbage.bin", "not a zlib stream");
    // The payload is 17 bytes, so 99 disagrees with it. Its first byte, 'n' or 0x6E, has no 8 in
    // the low nibble, so zlib refuses it at the header.
    garbage.unpacked_size = 99;
    // 65536 equal bytes deflate to roughly a thousandth of their size, which keeps the seed small.
    std::string bomb(1 << 16, '\0');
    // The explicit length in short.bin keeps its zero bytes; a plain literal would stop after the
    // first byte. In directory_name.pak, "d" is needed as a directory for "d/f" and then as a
    // file.
    return {
        {"sample.pak", sample_archive()},
        {"mixed.pak", build_pak({compressed_entry("dir\\sub/packed.txt", std::string(2000, 'a') + "tail"),
                                 stored_entry("dir/plain.txt", "stored bytes"), stored_entry("empty", ""),
                                 stored_by_unpacked_size("名前.bin", "\x01\x02\x03\x04")})},
        {"empty.pak", build_pak({})},
        {"short.bin", std::string("\x01\x00\x00", 3)},
        {"wrap_name_length.pak", build_pak({wrapping})},
        {"huge_claim.pak", build_pak({huge_claim})},
        {"bomb.pak", build_pak({compressed_entry("zeros.bin", bomb)})},
        {"outside.pak", build_pak({stored_entry("before.txt", "before"), outside, stored_entry("after.txt", "after")})},
        {"bad_stream.pak", build_pak({garbage})},
        {"traversal.pak", build_pak({stored_entry("../escape.txt", "1"), stored_entry("/abs.txt", "2"),
                                     stored_entry("C:drive.txt", "3"), stored_entry("ok/../../x", "4"),
                                     stored_entry("a\\..\\b", "5"), stored_entry("kept/file.txt", "6")})},
        {"same_name.pak", build_pak({stored_entry("same.txt", "first"), stored_entry("same.txt", "second")})},
        {"directory_name.pak", build_pak({stored_entry("d/f", "x"), stored_entry("d", "y"), stored_entry("e/", "z")})},
    };
}

// Labels and names in UTF-16 code units; main writes each name once per locale.
std::vector<std::pair<std::string, std::u16string>> names() {
    // In Shift-JIS the second byte of ソ is 0x5C, the backslash, so a bytewise search would see a
    // separator inside it. The lone surrogate is built from its code unit because valid UTF-8
    // cannot express it, and the length 7 keeps what follows the embedded zero.
    return {
        {"nested", utf16("dir\\sub/file.txt")},
        {"parent", utf16("../up")},
        {"parent_inside", utf16("a/../b")},
        {"backslash_parent", utf16("..\\..\\x")},
        {"absolute", utf16("/abs")},
        {"drive", utf16("C:x")},
        {"double_separator", utf16("a//b\\\\c")},
        {"japanese", utf16("データ\\テキスト\\挨拶.txt")},
        {"image_dir", utf16("画像/x.bin")},
        {"so_dir", utf16("ソ/x.bin")},
        {"latin", utf16("é/x.bin")},
        {"emoji", utf16("😀/x")},
        {"lone_surrogate", std::u16string(1, char16_t{0xD800}) + u"/x"},
        {"embedded_zero", std::u16string(u"a\0/../b", 7)},
    };
}

// Byte i is (i * 7 + 3) mod 256: 3, 10, 17, up to 255 at i = 36, then 6. As 7 is odd, no value
// repeats within 256 bytes, so misplaced pixels show.
std::string ramp(std::size_t n) {
    std::string s;
    for (std::size_t i = 0; i < n; ++i) s.push_back(static_cast<char>(i * 7 + 3));
    return s;
}

// Each seed is the LoaderFlags byte followed by the file.
std::vector<std::pair<std::string, std::string>> bitmaps() {
    // Palette entries take four bytes each, so these are 16 and 256 entries.
    const std::string grey16 = ramp(64), grey256 = ramp(1024);
    // Bitmap rows are padded to four bytes: 2 pixels at 24 bits take 6, padded to 8, so three rows
    // need ramp(24). pixels_missing gives 20 of the 48 bytes its 4 by 4 image needs. A colour
    // count of 0 at 8 bits stands for the full 256.
    return {
        {"24bit_one_wide", std::string(1, '\0') + bmp_file({1, 3, 24}, "", ramp(12))},
        {"24bit_top_down", std::string(1, '\0') + bmp_file({2, -3, 24}, "", ramp(24))},
        {"8bit_five_wide_palette16", std::string(1, '\0') + bmp_file({5, 2, 8, 16}, grey16, ramp(16))},
        {"8bit_expanded", std::string(1, '\x10') + bmp_file({5, -2, 8, 16}, grey16, ramp(16))},
        {"8bit_full_palette", std::string(1, '\0') + bmp_file({3, 1, 8, 0}, grey256, ramp(4))},
        {"8bit_refused", std::string(1, '\x01') + bmp_file({1, 1, 8, 1}, ramp(4), ramp(4))},
        {"16bit", std::string(1, '\x1D') + bmp_file({3, 2, 16}, "", ramp(16))},
        {"32bit_negative_width", std::string(1, '\x07') + bmp_file({-2, 2, 32}, "", ramp(16))},
        {"4bit", std::string(1, '\0') + bmp_file({7, 7, 4}, "", ramp(8))},
        {"zero_width", std::string(1, '\x10') + bmp_file({0, 5, 8, 2}, ramp(8), "")},
        {"long_info_header", std::string(1, '\0') + bmp_file({2, 2, 8, 4, 108, 200}, ramp(16), ramp(8))},
        {"pixels_missing", std::string(1, '\0') + bmp_file({4, 4, 24}, "", ramp(20))},
        {"short", std::string(1, '\0') + std::string("BM\x10\x00", 4)},
    };
}

// Each seed is the target's four bytes of choices followed by the data: the inflate cases as
// streams, their check values made to match what a lenient inflater makes of them (the top
// bit of the fourth byte), in one shape of pieces after another; and text to deflate first.
std::vector<std::pair<std::string, std::string>> inflate_seeds() {
    std::vector<std::pair<std::string, std::string>> seeds;
    unsigned shape = 0;
    std::set<std::string> streams;
    // The size test runs first, so an overlong stream never enters the set. Skipped rows do not
    // advance `shape`.
    for (const inflate_cases::Row& row : inflate_cases::rows()) {
        // Past the target's longest input, or the same stream with another room.
        if (row.stream.size() > 8192 || !streams.insert(row.stream).second) continue;
        std::string name;
        // The name becomes a file name, so slashes and spaces turn into underscores. The cast
        // matters because isalnum is undefined for negative values other than EOF.
        for (char c : row.what) name.push_back(std::isalnum(static_cast<unsigned char>(c)) ? c : '_');
        // The shape cycles through 0 to 7 in the top three bits: shape 3 gives 0x60. The low bit
        // stays clear.
        const char choices[4] = {static_cast<char>(shape++ % 8 << 5), 0, 0, static_cast<char>(0x81)};
        seeds.push_back({name, std::string(choices, 4) + row.stream});
    }
    const std::string text = testsupport::text(6000, "seed");
    for (int level : {1, 6, 9}) {
        // Bit 0 is set, the level sits in bits 1 to 4 and level % 8 in the top three: level 6
        // gives 0x0D | 0xC0 = 0xCD. The remainder keeps level 9 within the byte.
        const char choices[4] = {static_cast<char>((level << 1 | 1) | (level % 8) << 5), 0, 0, 0x20};
        seeds.push_back({"text_level" + std::to_string(level), std::string(choices, 4) + text});
    }
    return seeds;
}

// mkdir's result is ignored because the directory exists from the second seed on. It makes one
// level only, so the parent must be there already.
void write_to(const std::string& directory, const std::string& name, const std::string& bytes) {
    mkdir(directory.c_str(), 0777);
    write_file(directory + "/" + name, bytes);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s CORPUS_DIRECTORY\n", argc > 0 ? argv[0] : "make_fuzz_corpus");
        return 2;
    }
    const std::string root = argv[1];
    // Must precede the writes, which create only the directories directly below the root.
    mkdir(root.c_str(), 0777);
    for (const auto& [name, bytes] : archives()) {
        write_to(root + "/directory", name, bytes);
        write_to(root + "/extract", name, bytes);
    }
    for (const auto& [name, bytes] : bitmaps()) write_to(root + "/bmp_reader", name, bytes);
    for (const auto& [name, bytes] : inflate_seeds()) write_to(root + "/fast_inflate", name, bytes);
    // The order must match `locales` in names_fuzz.cpp, because the index becomes the seed's first
    // byte and selects the locale there.
    const char* const locale_tags[] = {"utf8", "sjis", "latin1"};
    for (std::uint8_t locale = 0; locale < 3; ++locale) {
        for (const auto& [label, units] : names()) {
            std::string bytes(1, static_cast<char>(locale));
            for (char16_t unit : units) {
                // Low byte first whatever the host's byte order: 0xD83D is written as 3D D8.
                bytes.push_back(static_cast<char>(unit & 0xFF));
                bytes.push_back(static_cast<char>(unit >> 8));
            }
            // The locale prefix keeps the three variants of a label from overwriting each other.
            write_to(root + "/names", std::string(locale_tags[locale]) + "_" + label, bytes);
        }
    }
    return 0;
}
