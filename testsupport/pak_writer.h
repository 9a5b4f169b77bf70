// pak_writer.h - builds archives in memory, for tests, fixtures and the bundled sample.
//
// Every field can be set by hand, so a test can describe a well-formed archive in a line
// and a damaged one by overriding the field it damages.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace testsupport {

struct PakEntry {
    std::u16string name;
    std::string payload;  // the bytes stored in the archive
    std::uint32_t stored_size = 0;
    std::uint32_t unpacked_size = 0;
    std::optional<std::uint32_t> data_offset;  // default: where the writer puts the payload
    std::optional<std::uint32_t> name_length;  // default: name.size()
};

// UTF-8 to UTF-16, for writing names in tests.
std::u16string utf16(std::string_view utf8);

std::string zlib_compress(std::string_view data, int level = 9);

// An entry whose stored_size and unpacked_size both equal the size of `contents`.
PakEntry stored_entry(std::string_view name_utf8, std::string_view contents);
// The same payload described the other way: stored_size 0, unpacked_size N.
PakEntry stored_by_unpacked_size(std::string_view name_utf8, std::string_view contents);
// A zlib-compressed entry. Contents that do not shrink are still compressed; should the
// stream come out exactly as long as the contents, one byte of padding is appended so the
// sizes still say "compressed".
PakEntry compressed_entry(std::string_view name_utf8, std::string_view contents, int level = 9);
// `entry` with its data_offset set by hand, so that its payload is read from `offset`.
PakEntry at(PakEntry entry, std::uint32_t offset);

struct PakLayout {
    std::string prefix;  // bytes before the first payload
};

// Payloads back to back after the prefix, then the table, then the trailer.
std::string build_pak(const std::vector<PakEntry>& entries, const PakLayout& layout = {});

// The table and trailer alone, for entries whose data_offset is set by hand.
std::string build_directory(const std::vector<PakEntry>& entries);

}  // namespace testsupport
