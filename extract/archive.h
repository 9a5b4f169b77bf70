// archive.h - the archive layout: the trailer, the entry table and its records.
//
// An archive ends with an 8-byte ArchiveTrailer; the entry table of packed, variable-length
// EntryRecords lies right before it. Payloads are reached only through each record's
// absolute data_offset. Nothing here touches a file: these functions decode and check bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

constexpr std::size_t trailer_size = 8;
constexpr std::size_t record_header_size = 16;

struct ArchiveTrailer {
    std::uint32_t entry_count = 0;
    std::uint32_t table_size = 0;
};

struct EntryRecord {
    std::uint32_t data_offset = 0;
    std::uint32_t stored_size = 0;
    std::uint32_t unpacked_size = 0;
    std::uint32_t name_length = 0;    // in UTF-16 code units
    const unsigned char* name = nullptr;  // 2 * name_length bytes, little-endian, unterminated
};

ArchiveTrailer decode_trailer(const unsigned char* bytes);
void encode_trailer(const ArchiveTrailer& trailer, unsigned char* bytes);

// `bytes` must hold the record's 16-byte header; its name is referenced, not copied.
EntryRecord decode_record(const unsigned char* bytes);
// Writes the record's four fields, name_length as it stands, into 16 bytes.
void encode_record_header(const EntryRecord& record, unsigned char* bytes);

// The record's name_length code units, zero units included.
std::u16string decode_name(const EntryRecord& record);
// Appends `name` to `out` as UTF-16LE bytes.
void encode_name(std::u16string_view name, std::string& out);
// Appends a whole record to a table: its header as `fields` give it, then `name`.
void append_record(std::string& table, const EntryRecord& fields, std::u16string_view name);

// Bytes the record occupies in the table: 16 + 2 * name_length, which can exceed 32 bits.
inline std::uint64_t record_size(const EntryRecord& record) {
    return record_header_size + 2 * static_cast<std::uint64_t>(record.name_length);
}

inline std::uint32_t payload_length(const EntryRecord& record) {
    return record.stored_size != 0 ? record.stored_size : record.unpacked_size;
}

// There is no flag: a payload is compressed exactly when its two sizes disagree.
inline bool is_compressed(const EntryRecord& record) {
    return record.unpacked_size != 0 && payload_length(record) != record.unpacked_size;
}

// What an entry extracts to, at most.
inline std::uint64_t extracted_size(const EntryRecord& record) {
    return is_compressed(record) ? record.unpacked_size : payload_length(record);
}

// True when the payload lies wholly inside a file of `file_size` bytes.
inline bool payload_inside(const EntryRecord& record, std::uint64_t file_size) {
    return static_cast<std::uint64_t>(record.data_offset) + payload_length(record) <= file_size;
}

enum class DirectoryStatus {
    ok,
    too_short,         // the file cannot hold the 8-byte trailer
    table_too_large,   // table_size does not fit before the trailer
    records_overrun,   // the entry_count records run past the end of the table
    read_failed,       // the file could not be read (read_directory only)
};

// What is wrong with a damaged directory, in words: "shorter than its 8-byte trailer".
const char* damage_text(DirectoryStatus status);

// Checks the trailer against the size of the file it was read from.
DirectoryStatus check_trailer(const ArchiveTrailer& trailer, std::uint64_t file_size);

// Checks that `entry_count` records, chained from the table's first byte, lie inside the
// `table_size` bytes of `table`. Walking the table afterwards cannot leave it.
DirectoryStatus check_table(const unsigned char* table, std::uint32_t table_size,
                            std::uint32_t entry_count);
