// archive_writer.cpp - payload packing and the streaming archive writer.
#include "archive_writer.h"

#include <zlib.h>

#include <algorithm>
#include <new>

#include "deflate.h"

#include "archive.h"
#include "temporary_names.h"

// Turns contents into payloads, lays them end to end in the output and moves the finished file to
// its final name. A Payload only points at the caller's contents or the packer's buffer, so it
// must be written before that packer compresses again. ArchiveWriter takes each data offset from
// position_, the end of the output so far, and gathers records in table_ until finish() writes
// them. TemporaryArchive supplies the file: open() comes first, and commit() belongs after
// finish().
FitStatus check_entry_fits(std::uint64_t position, std::uint64_t payload_length,
                           std::uint64_t unpacked_size) {
    if (unpacked_size > field_limit || payload_length > field_limit)
        return FitStatus::entry_too_large;
    // Only the start is limited, not the end: 100 bytes placed at 0xFFFFFFFF pass, while one byte
    // placed at 0x100000000 does not.
    if (payload_length > 0 && position > field_limit) return FitStatus::offset_too_large;
    return FitStatus::ok;
}

Payload PayloadPacker::pack(const unsigned char* contents, std::size_t size, int level) {
    const auto unpacked = static_cast<std::uint32_t>(size);
    Payload stored{contents, size, unpacked, unpacked, false};
    // Below two bytes no stream can be smaller, and for size 0 the subtraction that follows would
    // wrap.
    if (level == store_only || size < 2) return stored;

    // A stream that fills size - 1 bytes is not smaller, so the buffer never needs more.
    const std::size_t room = size - 1;
    unsigned char* out = compressed_.reserve(room);
    const std::size_t produced = compress_whole(contents, size, level, out, room);
    // Zero means the stream did not fit: 100 bytes of contents get 99 bytes of room, so a stream
    // of 100 falls back to the contents themselves.
    if (produced == 0) return stored;
    return {out, produced, static_cast<std::uint32_t>(produced), unpacked, true};
}

Payload PayloadPacker::compress(const unsigned char* contents, std::size_t size, int level) {
    const auto unpacked = static_cast<std::uint32_t>(size);
    if (size == 0) return {contents, 0, 0, 0, false};
    const std::size_t room = std::max<std::size_t>(whole_bound(size), compressBound(static_cast<uLong>(size)));
    unsigned char* out = compressed_.reserve(room);
    std::size_t produced = compress_whole(contents, size, level, out, room);
    if (produced == size) produced = compress_whole(contents, size, 0, out, room);
    return {out, produced, static_cast<std::uint32_t>(produced), unpacked, true};
}

WriteStatus ArchiveWriter::write(const void* data, std::size_t size) {
    // Empty payloads may carry a null pointer; returning here keeps it from write_all.
    if (size == 0) return WriteStatus::ok;
    if (!platform::write_all(out_, data, size)) {
        error_ = platform::last_error();
        return WriteStatus::write_failed;
    }
    advance(size);
    return WriteStatus::ok;
}

void ArchiveWriter::advance(std::uint64_t size) {
    position_ += size;
    // The device takes the archive as it grows, not all of it at the final flush.
    if (position_ - written_back_ >= writeback_step) {
        platform::start_writeback(out_, written_back_, position_ - written_back_);
        written_back_ = position_;
    }
}

WriteStatus ArchiveWriter::add(std::u16string_view name, const Payload& payload) {
    if (check_entry_fits(position_, payload.size, payload.unpacked_size) != FitStatus::ok)
        return WriteStatus::offset_too_large;
    if (!record_fits(name)) return WriteStatus::table_too_large;

    // An empty payload is never read, so past 4 GiB its data_offset is simply 0.
    EntryRecord fields;
    // Taken before write(), which moves position_ past the payload.
    fields.data_offset = position_ <= field_limit ? static_cast<std::uint32_t>(position_) : 0;
    fields.stored_size = payload.stored_size;
    fields.unpacked_size = payload.unpacked_size;
    if (WriteStatus s = write(payload.data, payload.size); s != WriteStatus::ok) return s;
    return add_record(fields, name);
}

bool ArchiveWriter::record_fits(std::u16string_view name) const {
    // Names take two bytes per UTF-16 unit, so ten units add 20 bytes to the fixed header. The
    // 64-bit sum cannot wrap before it is compared.
    const std::uint64_t record_bytes = record_header_size + 2 * static_cast<std::uint64_t>(name.size());
    return table_.size() + record_bytes <= field_limit && entry_count_ < field_limit;
}

WriteStatus ArchiveWriter::add_record(const EntryRecord& fields, std::u16string_view name) {
    if (!record_fits(name)) return WriteStatus::table_too_large;
    EntryRecord record = fields;
    // The length always comes from `name`, so a record copied from another archive can be given a
    // new name.
    record.name_length = static_cast<std::uint32_t>(name.size());
    append_record(table_, record, name);
    ++entry_count_;
    return WriteStatus::ok;
}

WriteStatus ArchiveWriter::copy_stored(platform::FileHandle source, std::uint64_t size,
                                       std::u16string_view name) {
    const auto n = static_cast<std::uint32_t>(size);
    EntryRecord record;
    record.stored_size = n;
    record.unpacked_size = n;
    // Equal sizes mark the payload as stored, and reading starts at 0 because the source is the
    // plain file, not an archive.
    return copy(source, record, name, 0);
}

// The payload is already in the output, so `start` must be size() as it was before the first
// append(). A refusal here leaves those bytes in place until rewind(start) drops them.
WriteStatus ArchiveWriter::record_entry(std::uint64_t start, std::uint32_t stored_size,
                                        std::uint32_t unpacked_size, std::u16string_view name) {
    if (check_entry_fits(start, stored_size, unpacked_size) != FitStatus::ok) return WriteStatus::offset_too_large;
    EntryRecord fields;
    fields.data_offset = start <= field_limit ? static_cast<std::uint32_t>(start) : 0;
    fields.stored_size = stored_size;
    fields.unpacked_size = unpacked_size;
    return add_record(fields, name);
}

WriteStatus ArchiveWriter::rewind(std::uint64_t position) {
    if (!platform::resize_file(out_, position)) {
        error_ = platform::last_error();
        return WriteStatus::write_failed;
    }
    position_ = position;
    // The mark must not stay beyond position_, or the unsigned difference in advance() would wrap.
    // Rewinding to 10 MiB with 16 MiB handed over lowers it to 10 MiB. Records in table_ are not
    // touched, so rewind before recording the entry.
    written_back_ = std::min(written_back_, position);
    return WriteStatus::ok;
}

WriteStatus ArchiveWriter::copy(platform::FileHandle source, const EntryRecord& record,
                                std::u16string_view name) {
    return copy(source, record, name, record.data_offset);
}

WriteStatus ArchiveWriter::copy(platform::FileHandle source, const EntryRecord& record,
                                std::u16string_view name, std::uint64_t from) {
    const std::uint32_t length = payload_length(record);
    // Nothing is copied, but the sizes of the record are carried over unchanged.
    if (length == 0) return add(name, {nullptr, 0, record.stored_size, record.unpacked_size, false});
    if (check_entry_fits(position_, length, record.unpacked_size) != FitStatus::ok)
        return WriteStatus::offset_too_large;
    if (!record_fits(name)) return WriteStatus::table_too_large;
    EntryRecord fields = record;
    fields.data_offset = static_cast<std::uint32_t>(position_);
    copy_status_ = platform::copy_range(source, from, out_, length);
    if (copy_status_ != platform::CopyStatus::ok) {
        // A source that ends early leaves no system error, so error_ becomes 0 and copy_status()
        // tells the cause.
        error_ = copy_status_ == platform::CopyStatus::source_ended ? 0 : platform::last_error();
        return copy_status_ == platform::CopyStatus::write_failed ? WriteStatus::write_failed
                                                                  : WriteStatus::read_failed;
    }
    // copy_range writes to the output without passing through write(), so the position is moved
    // here.
    advance(length);
    return add_record(fields, name);
}

WriteStatus ArchiveWriter::finish() {
    unsigned char trailer[trailer_size];
    // The cast loses nothing, since record_fits kept the table within 32 bits.
    encode_trailer({entry_count_, static_cast<std::uint32_t>(table_.size())}, trailer);
    if (WriteStatus s = write(table_.data(), table_.size()); s != WriteStatus::ok) return s;
    return write(trailer, sizeof trailer);
}

namespace {

constexpr int temporary_attempts = 1000;

}  // namespace

bool TemporaryArchive::open(const std::string& path) {
    path_ = path;
    for (int attempt = 0;; ++attempt) {
        temporary_ = temporary_name(path, attempt);
        file_ = platform::File(platform::create_new_file(temporary_));
        // Saved before path_exists below can change the system's last error.
        error_ = platform::last_error();
        if (file_.is_open()) break;
        // Only a name already taken is worth another try.
        if (attempt == temporary_attempts - 1 || !platform::path_exists(temporary_)) {
            // Cleared so that abandon() does not delete a file this object never created.
            temporary_.clear();
            return false;
        }
    }
    platform::remove_on_interrupt(temporary_);
    return true;
}

bool TemporaryArchive::commit() {
    // An archive replaced keeps its permission bits; a new one gets the creation mask's.
    if (platform::path_exists(path_)) platform::copy_permissions(path_, temporary_);
    // The order matters: the data reaches the device before the rename, so the final name does not
    // come to stand for contents still unwritten. The first step to fail skips the rest.
    if (!platform::flush_to_disk(file_.get()) || file_.close() != 0 ||
        !platform::replace_file(temporary_, path_)) {
        // Read before abandon(), whose own close and removal could replace it.
        error_ = platform::last_error();
        abandon();
        return false;
    }
    temporary_.clear();
    platform::remove_on_interrupt("");
    return true;
}

void TemporaryArchive::abandon() {
    // An empty name means there is nothing to remove, which makes the destructor harmless after a
    // commit or an earlier abandon().
    if (temporary_.empty()) return;
    file_.close();
    platform::remove_file(temporary_);
    temporary_.clear();
    platform::remove_on_interrupt("");
}
