// archive.cpp - decoding and checking the trailer and the entry table.
#include "archive.h"

#include "byte_order.h"

// Converts the trailer and entry table between little-endian bytes and structs, and checks the
// sizes those bytes claim. The decoders test no bounds themselves, so check_trailer has to pass
// before the table is located, and check_table before its records are walked or their names
// decoded.
ArchiveTrailer decode_trailer(const unsigned char* bytes) {
    ArchiveTrailer trailer;
    trailer.entry_count = read_le32(bytes);
    trailer.table_size = read_le32(bytes + 4);
    return trailer;
}

void encode_trailer(const ArchiveTrailer& trailer, unsigned char* bytes) {
    write_le32(bytes, trailer.entry_count);
    write_le32(bytes + 4, trailer.table_size);
}

// Reads the 16 header bytes alone and points at the name without touching it, so check_table can
// size a record before knowing that its name fits.
EntryRecord decode_record(const unsigned char* bytes) {
    EntryRecord record;
    record.data_offset = read_le32(bytes);
    record.stored_size = read_le32(bytes + 4);
    record.unpacked_size = read_le32(bytes + 8);
    record.name_length = read_le32(bytes + 12);
    record.name = bytes + record_header_size;
    return record;
}

void encode_record_header(const EntryRecord& record, unsigned char* bytes) {
    write_le32(bytes, record.data_offset);
    write_le32(bytes + 4, record.stored_size);
    write_le32(bytes + 8, record.unpacked_size);
    write_le32(bytes + 12, record.name_length);
}

std::u16string decode_name(const EntryRecord& record) {
    std::u16string units(record.name_length, u'\0');
    for (std::uint32_t i = 0; i < record.name_length; ++i) units[i] = read_le16(record.name + 2 * i);
    return units;
}

void encode_name(std::u16string_view name, std::string& out) {
    const std::size_t start = out.size();
    out.resize(start + 2 * name.size());
    // For an empty name `start` equals out.size(), an index std::string still allows, and the loop
    // writes nothing.
    auto* bytes = reinterpret_cast<unsigned char*>(&out[start]);
    for (std::size_t i = 0; i < name.size(); ++i) write_le16(bytes + 2 * i, name[i]);
}

// The header takes name_length from `fields`, not from `name`, so the caller must make them agree
// or every later record is read from the wrong position.
void append_record(std::string& table, const EntryRecord& fields, std::u16string_view name) {
    unsigned char header[record_header_size];
    encode_record_header(fields, header);
    table.append(reinterpret_cast<const char*>(header), sizeof header);
    encode_name(name, table);
}

DirectoryStatus check_trailer(const ArchiveTrailer& trailer, std::uint64_t file_size) {
    if (file_size < trailer_size) return DirectoryStatus::too_short;
    // The line above keeps this subtraction from wrapping. A 100-byte file leaves 92 bytes, so a
    // table of 92 passes and 93 fails.
    if (trailer.table_size > file_size - trailer_size) return DirectoryStatus::table_too_large;
    return DirectoryStatus::ok;
}

DirectoryStatus check_table(const unsigned char* table, std::uint32_t table_size,
                            std::uint32_t entry_count) {
    // Each record takes at least 16 bytes, so this loop ends within table_size / 16 steps
    // however large entry_count claims to be.
    std::uint64_t position = 0;
    for (std::uint32_t index = 0; index < entry_count; ++index) {
        // `position` never passes table_size, so the difference cannot wrap, and a whole header is
        // present before it is decoded.
        if (table_size - position < record_header_size) return DirectoryStatus::records_overrun;
        std::uint64_t size = record_size(decode_record(table + position));
        // In a 40-byte table, a 4-unit name makes a 24-byte record; the 16 bytes left hold a
        // nameless record but not the 18 bytes of a 1-unit name.
        if (size > table_size - position) return DirectoryStatus::records_overrun;
        position += size;
    }
    // Bytes left over after the last record are accepted.
    return DirectoryStatus::ok;
}

const char* damage_text(DirectoryStatus status) {
    switch (status) {
        case DirectoryStatus::too_short: return "shorter than its 8-byte trailer";
        case DirectoryStatus::table_too_large: return "its entry table is larger than the file";
        case DirectoryStatus::records_overrun: return "its entries run past the end of the entry table";
        case DirectoryStatus::ok:
        case DirectoryStatus::read_failed: break;
    }
    return "";
}
