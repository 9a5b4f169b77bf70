// sample.cpp - what the bundled sample archive holds: Japanese names, nested directories with
// backslash separators, stored and compressed entries, and an empty one.
#include "sample.h"

#include "data.h"

namespace testsupport {

namespace {

// Builds the sample's entries from fixed text and computed bytes, then packs them into one
// archive. sample_files is the single list of names, contents and storage kinds; sample_archive
// turns each item into an entry in that order. The bytes here run through all 256 values once
// each, since 37 is odd: 11, 48, 85 and so on.
std::string table_bytes() {
    std::string s;
    for (int i = 0; i < 256; ++i) s.push_back(static_cast<char>((i * 37 + 11) & 0xFF));
    return s;
}

// The number goes before each repeat, not each line, so a two-line text is numbered on its first
// line.
std::string repeated(const std::string& line, int times) {
    std::string s;
    for (int i = 0; i < times; ++i) s += std::to_string(i + 1) + ": " + line;
    return s;
}

}  // namespace

std::vector<SampleFile> sample_files() {
    return {
        {"readme.txt",
         "This is the tolvane sample archive.\n"
         "It holds stored and compressed entries, nested directories and Japanese names.\n",
         false},
        {"データ\\テキスト\\挨拶.txt", repeated("こんにちは、世界。アーカイブの展開テストです。\n", 40), true},
        {"データ\\画像\\パレット.bin", table_bytes(), false},
        {"データ\\画像\\ノイズ.bin", noise(2048, 12345), false},
        {"データ\\空.dat", "", false},
        {"data\\config\\settings.ini", repeated("volume=80\nlanguage=ja\n", 30), true},
        {"data/scripts/intro.txt", "[scene 1]\nThe archive opens.\n", true},
    };
}

std::string sample_archive() {
    std::vector<PakEntry> entries;
    // The flag alone decides the storage kind, so a short text marked compressed is compressed
    // even if it does not shrink.
    for (const SampleFile& f : sample_files())
        entries.push_back(f.compressed ? compressed_entry(f.name, f.contents) : stored_entry(f.name, f.contents));
    return build_pak(entries);
}

}  // namespace testsupport
