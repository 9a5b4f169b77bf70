// archive.cpp - decoding and checking the trailer and the entry table.
#include "archive.h"

#include "byte_order.h"

ArchiveTrailer decode_trailer(const unsigned char* bytes) {
    ArchiveTrailer trailer;
    trailer.entry_count = read_le32(bytes);
    trailer.table_size = read_le32(bytes + 4);
    return trailer;
}

EntryRecord decode_record(const unsigned char* bytes) {
    EntryRecord record;
    record.data_offset = read_le32(bytes);
    record.stored_size = read_le32(bytes + 4);
    record.unpacked_size = read_le32(bytes + 8);
    record.name_length = read_le32(bytes + 12);
    record.name = bytes + record_header_size;
    return record;
}

DirectoryStatus check_trailer(const ArchiveTrailer& trailer, std::uint64_t file_size) {
    if (file_size < trailer_size) return DirectoryStatus::too_short;
    if (trailer.table_size > file_size - trailer_size) return DirectoryStatus::table_too_large;
    return DirectoryStatus::ok;
}

DirectoryStatus check_table(const unsigned char* table, std::uint32_t table_size,
                            std::uint32_t entry_count) {
    // Each record takes at least 16 bytes, so this loop ends within table_size / 16 steps
    // however large entry_count claims to be.
    std::uint64_t position = 0;
    for (std::uint32_t index = 0; index < entry_count; ++index) {
        if (table_size - position < record_header_size) return DirectoryStatus::records_overrun;
        std::uint64_t size = record_size(decode_record(table + position));
        if (size > table_size - position) return DirectoryStatus::records_overrun;
        position += size;
    }
    return DirectoryStatus::ok;
}
