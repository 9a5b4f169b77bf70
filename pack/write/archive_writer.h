// archive_writer.h - writes an archive front to back: each payload as it comes, then the entry
// table and the trailer.
//
// Payloads go straight to the output file; only the entry table is kept in memory until the
// end. Every field is 32 bits wide, so a payload must start below 4 GiB and no size, nor the
// table, may reach 4 GiB; the checks are made before anything is written.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "archive.h"
#include "entry.h"
#include "platform.h"

constexpr std::uint64_t field_limit = 0xFFFFFFFFu;

enum class FitStatus {
    ok,
    entry_too_large,   // the contents have 4 GiB or more
    offset_too_large,  // the payload would start at 4 GiB or beyond
};

// Whether a payload of `payload_length` bytes, extracted to `unpacked_size` bytes, can be
// written at `position`. An empty payload fits anywhere: its data_offset is never used.
FitStatus check_entry_fits(std::uint64_t position, std::uint64_t payload_length,
                           std::uint64_t unpacked_size);

// The bytes to store for one entry and the sizes its record carries.
struct Payload {
    const unsigned char* data = nullptr;
    std::size_t size = 0;
    std::uint32_t stored_size = 0;
    std::uint32_t unpacked_size = 0;
    bool compressed = false;
};

constexpr int store_only = -1;

// Decides how an entry is stored. With a level (deflate.h) the contents are compressed and
// kept so only when the stream is smaller than the contents; a compressed payload therefore
// never has stored_size equal to unpacked_size, which would read back as stored.
class PayloadPacker {
public:
    // `contents` must stay valid while the result is used; so must the packer. `size` must be
    // below 4 GiB. Throws std::bad_alloc.
    Payload pack(const unsigned char* contents, std::size_t size, int level);

    // Compresses whatever the outcome, for an entry that must stay compressed: a stream as
    // long as the contents is made again at level 0, whose block headers make it longer.
    Payload compress(const unsigned char* contents, std::size_t size, int level);

    // The stream of the last compressed payload.
    const unsigned char* data() { return compressed_.data(); }

private:
    ByteBuffer compressed_;
};

enum class WriteStatus {
    ok,
    write_failed,      // error() tells why
    offset_too_large,  // the payload would start at 4 GiB or beyond
    table_too_large,   // the entry table would reach 4 GiB
    read_failed,       // copy() could not read the source; copy_status() and error() tell why
};

class ArchiveWriter {
public:
    explicit ArchiveWriter(platform::FileHandle out) : out_(out) {}

    // Writes the payload at the current end of the archive and records its entry.
    WriteStatus add(std::u16string_view name, const Payload& payload);

    // Copies the payload of `record` from `source` to the current end of the archive and
    // records the entry with the same sizes and exactly `name`. read_failed: copy_status()
    // tells how.
    WriteStatus copy(platform::FileHandle source, const EntryRecord& record,
                     std::u16string_view name);

    // Copies `size` bytes from the start of `source` as a stored payload. read_failed:
    // copy_status() tells how.
    WriteStatus copy_stored(platform::FileHandle source, std::uint64_t size, std::u16string_view name);

    // A payload written in parts: append() its bytes, then record_entry() with the position
    // it started at; rewind() drops what was appended since a position.
    WriteStatus append(const void* data, std::size_t size) { return write(data, size); }
    WriteStatus record_entry(std::uint64_t start, std::uint32_t stored_size, std::uint32_t unpacked_size,
                             std::u16string_view name);
    WriteStatus rewind(std::uint64_t position);

    // Records an entry whose payload is not written, with the fields as given.
    WriteStatus add_record(const EntryRecord& fields, std::u16string_view name);

    // Writes the entry table and the trailer. Nothing may be added afterwards.
    WriteStatus finish();

    std::uint64_t size() const { return position_; }
    std::uint32_t entry_count() const { return entry_count_; }
    int error() const { return error_; }
    platform::CopyStatus copy_status() const { return copy_status_; }

private:
    WriteStatus write(const void* data, std::size_t size);
    bool record_fits(std::u16string_view name) const;
    void advance(std::uint64_t size);
    WriteStatus copy(platform::FileHandle source, const EntryRecord& record, std::u16string_view name,
                     std::uint64_t from);

    platform::FileHandle out_;
    static constexpr std::uint64_t writeback_step = 8 << 20;
    std::uint64_t position_ = 0;
    std::uint64_t written_back_ = 0;
    std::string table_;
    std::uint32_t entry_count_ = 0;
    int error_ = 0;
    platform::CopyStatus copy_status_ = platform::CopyStatus::ok;
};

// The archive being written: a temporary file beside its final path that only commit() puts
// in place. Until then it is removed on every way out, an interrupt included.
class TemporaryArchive {
public:
    TemporaryArchive() = default;
    TemporaryArchive(const TemporaryArchive&) = delete;
    TemporaryArchive& operator=(const TemporaryArchive&) = delete;
    ~TemporaryArchive() { abandon(); }

    // False, with error() set, when no temporary file could be made beside `path`.
    bool open(const std::string& path);
    platform::FileHandle get() const { return file_.get(); }

    // Pushes the file to the device and renames it over the final path. False, with error()
    // set and the temporary file removed, when any step fails.
    bool commit();
    void abandon();
    int error() const { return error_; }

private:
    std::string path_;
    std::string temporary_;
    platform::File file_;
    int error_ = 0;
};
