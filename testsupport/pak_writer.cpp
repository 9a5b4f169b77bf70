// pak_writer.cpp - in-memory archive assembly for tests.
#include "pak_writer.h"

#include <zlib.h>

#include <stdexcept>

#include "archive.h"

namespace testsupport {

// Turns descriptions of entries into archive bytes: payloads first, then a table with one record
// per entry, then a trailer. The entry helpers fill in a name, a payload and two sizes, and a test
// may alter those fields before passing the entries on. build_pak notes where each payload lands
// and hands the offsets to directory, which lets a value set by hand win over the computed one.
// Sizes and offsets are not checked against each other, so a record can contradict its payload.
std::u16string utf16(std::string_view utf8) {
    std::u16string out;
    for (std::size_t i = 0; i < utf8.size();) {
        unsigned char c = static_cast<unsigned char>(utf8[i]);
        char32_t cp;
        std::size_t n;
        if (c < 0x80) { cp = c; n = 1; }
        else if ((c >> 5) == 6) { cp = c & 0x1F; n = 2; }
        else if ((c >> 4) == 14) { cp = c & 0x0F; n = 3; }
        else { cp = c & 0x07; n = 4; }
        // Checked before the continuation bytes are read, so the loop below stays inside the view.
        if (i + n > utf8.size()) throw std::invalid_argument("truncated UTF-8");
        for (std::size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(utf8[i + k]) & 0x3F);
        i += n;
        // Code points past U+FFFF become a surrogate pair: U+1F600 leaves 0xF600 after the
        // subtraction, which splits into 0xD83D and 0xDE00.
        if (cp >= 0x10000) {
            cp -= 0x10000;
            out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(cp));
        }
    }
    return out;
}

std::string zlib_compress(std::string_view data, int level) {
    uLongf size = compressBound(static_cast<uLong>(data.size()));
    std::string out(size, '\0');
    if (compress2(reinterpret_cast<Bytef*>(&out[0]), &size,
                  reinterpret_cast<const Bytef*>(data.data()), static_cast<uLong>(data.size()),
                  level) != Z_OK)
        throw std::runtime_error("compress2 failed");
    // compress2 has replaced the upper bound in size with the real length, so this cuts off the
    // unused tail.
    out.resize(size);
    return out;
}

PakEntry stored_entry(std::string_view name_utf8, std::string_view contents) {
    PakEntry e;
    e.name = utf16(name_utf8);
    e.payload = std::string(contents);
    e.stored_size = static_cast<std::uint32_t>(contents.size());
    e.unpacked_size = e.stored_size;
    return e;
}

// The payload stays in the entry, so build_pak still writes its bytes and counts them in the
// offsets that follow.
PakEntry stored_by_unpacked_size(std::string_view name_utf8, std::string_view contents) {
    PakEntry e = stored_entry(name_utf8, contents);
    e.stored_size = 0;
    return e;
}

PakEntry compressed_entry(std::string_view name_utf8, std::string_view contents, int level) {
    PakEntry e;
    e.name = utf16(name_utf8);
    e.payload = zlib_compress(contents, level);
    // This must come before stored_size is taken: 20 bytes whose stream is also 20 bytes long get
    // stored_size 21 and unpacked_size 20.
    if (e.payload.size() == contents.size()) e.payload.push_back('\0');
    e.stored_size = static_cast<std::uint32_t>(e.payload.size());
    e.unpacked_size = static_cast<std::uint32_t>(contents.size());
    return e;
}

// Changes the record alone: build_pak still writes the entry's own payload in its usual place.
PakEntry at(PakEntry entry, std::uint32_t offset) {
    entry.data_offset = offset;
    return entry;
}

namespace {

// `offsets` needs one element per entry, even where data_offset overrides it.
std::string directory(const std::vector<PakEntry>& entries, const std::vector<std::uint32_t>& offsets) {
    std::string table;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const PakEntry& e = entries[i];
        EntryRecord fields;
        fields.data_offset = e.data_offset.value_or(offsets[i]);
        fields.stored_size = e.stored_size;
        fields.unpacked_size = e.unpacked_size;
        // Counted in UTF-16 units, not bytes. The whole name is passed on even when the length set
        // by hand differs.
        fields.name_length = e.name_length.value_or(static_cast<std::uint32_t>(e.name.size()));
        append_record(table, fields, e.name);
    }
    unsigned char trailer[trailer_size];
    // The table's size is taken before the trailer is appended, so it covers the records alone.
    encode_trailer({static_cast<std::uint32_t>(entries.size()), static_cast<std::uint32_t>(table.size())}, trailer);
    table.append(reinterpret_cast<char*>(trailer), sizeof trailer);
    return table;
}

}  // namespace

std::string build_pak(const std::vector<PakEntry>& entries, const PakLayout& layout) {
    std::string out = layout.prefix;
    std::vector<std::uint32_t> offsets;
    for (const PakEntry& e : entries) {
        // Offsets count from the start of the archive, prefix included: a 4-byte prefix and
        // payloads of 10 and 5 bytes give offsets 4 and 14, with the table at 19.
        offsets.push_back(static_cast<std::uint32_t>(out.size()));
        out += e.payload;
    }
    return out + directory(entries, offsets);
}

std::string build_directory(const std::vector<PakEntry>& entries) {
    return directory(entries, std::vector<std::uint32_t>(entries.size(), 0));
}

}  // namespace testsupport
