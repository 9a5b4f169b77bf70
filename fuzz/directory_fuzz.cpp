// directory_fuzz.cpp - the directory reader and the per-entry decisions on arbitrary bytes.
//
// The input is a whole archive. Its trailer and table are checked as the program checks them;
// when they pass, every record is walked and loaded, and each answer is held against the
// rules: a table that passes cannot be walked out of, a payload is loaded exactly when it
// lies inside the file, stored bytes are the file's own bytes, and an inflated entry is the
// inflation of its payload within unpacked_size and within inflate_bound.
#include <cstring>
#include <memory>
#include <string>

#include "archive.h"
#include "entry.h"
#include "fuzz_check.h"
#include "platform.h"
#include "scratch.h"

namespace {

using fuzz::require;

DirectoryStatus expected_table_status(const unsigned char* table, std::uint64_t table_size,
                                      std::uint64_t entry_count) {
    std::uint64_t position = 0;
    for (std::uint64_t index = 0; index < entry_count; ++index) {
        if (position + 16 > table_size) return DirectoryStatus::records_overrun;
        const unsigned char* p = table + position;
        std::uint64_t name_length = p[12] | p[13] << 8 | p[14] << 16 | std::uint64_t{p[15]} << 24;
        position += 16 + 2 * name_length;
        if (position > table_size) return DirectoryStatus::records_overrun;
    }
    return DirectoryStatus::ok;
}

// EntryLoader reads through a file handle: the input goes to one file, rewritten each time.
class ArchiveFile {
public:
    explicit ArchiveFile(const std::string& path) : path_(path) {}

    platform::FileHandle rewrite(const std::uint8_t* data, std::size_t size) {
        platform::FileHandle out = platform::create_for_writing(path_);
        require(out != platform::invalid_file, "cannot create the archive file");
        require(platform::write_all(out, data, size), "cannot write the archive file");
        platform::close_file(out);
        platform::FileHandle in = platform::open_for_reading(path_);
        require(in != platform::invalid_file, "cannot reopen the archive file");
        return in;
    }

private:
    std::string path_;
};

void check_entry(EntryLoader& loader, platform::FileHandle file, const std::uint8_t* data,
                 std::size_t size, const EntryRecord& record) {
    const std::uint64_t length = record.stored_size != 0 ? record.stored_size : record.unpacked_size;
    require(payload_length(record) == length, "payload_length");
    const bool compressed = record.unpacked_size != 0 && length != record.unpacked_size;
    require(is_compressed(record) == compressed, "is_compressed");
    const bool inside = record.data_offset + length <= size;
    require(payload_inside(record, size) == inside, "payload_inside");

    EntryOutput output;
    LoadStatus status = loader.load(file, size, record, output);
    if (!inside) {
        require(status == LoadStatus::outside_archive, "a payload outside the file was loaded");
        return;
    }
    require(status == LoadStatus::ok, "a payload inside the file failed to load");
    const unsigned char* payload = data + record.data_offset;
    if (!output.inflated) {
        require(output.size == length, "stored output is not payload_length bytes");
        require(length == 0 || std::memcmp(output.data, payload, length) == 0,
                "stored output differs from the payload");
        require(!compressed || !fuzz::inflates_within(payload, length, record.unpacked_size),
                "a payload that inflates within unpacked_size was written as stored");
        return;
    }
    require(compressed, "a stored payload was inflated");
    require(output.size <= record.unpacked_size, "inflated past unpacked_size");
    require(output.size <= inflate_bound(static_cast<std::uint32_t>(length)),
            "inflated past inflate_bound");
    require(fuzz::inflates_to(payload, length, output.data, output.size),
            "inflated output is not the inflation of the payload");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static testsupport::ScratchDir scratch;
    static ArchiveFile archive(scratch / "in.pak");

    if (size < trailer_size) {
        require(check_trailer(ArchiveTrailer{0xFFFFFFFF, 0}, size) == DirectoryStatus::too_short,
                "a file shorter than the trailer passed");
        return 0;
    }
    const ArchiveTrailer trailer = decode_trailer(data + size - trailer_size);
    const DirectoryStatus trailer_status = check_trailer(trailer, size);
    require((trailer_status == DirectoryStatus::ok) == (trailer.table_size <= size - trailer_size),
            "check_trailer disagrees with the table size");
    if (trailer_status != DirectoryStatus::ok) return 0;

    // A copy of exactly table_size bytes, so a read past the table is seen by AddressSanitizer.
    std::unique_ptr<unsigned char[]> table(new unsigned char[trailer.table_size]);
    std::memcpy(table.get(), data + size - trailer_size - trailer.table_size, trailer.table_size);

    const DirectoryStatus table_status = check_table(table.get(), trailer.table_size, trailer.entry_count);
    require(table_status == expected_table_status(table.get(), trailer.table_size, trailer.entry_count),
            "check_table disagrees with the records");
    if (table_status != DirectoryStatus::ok) return 0;

    platform::FileHandle file = archive.rewrite(data, size);
    EntryLoader loader;
    std::uint64_t position = 0;
    for (std::uint32_t index = 0; index < trailer.entry_count; ++index) {
        require(position + record_header_size <= trailer.table_size, "a record header runs past the table");
        EntryRecord record = decode_record(table.get() + position);
        position += record_size(record);
        require(position <= trailer.table_size, "a record name runs past the table");
        check_entry(loader, file, data, size, record);
    }
    platform::close_file(file);
    return 0;
}
