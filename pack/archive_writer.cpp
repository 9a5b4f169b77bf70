// archive_writer.cpp - payload packing and the streaming archive writer.
#include "archive_writer.h"

#include <zlib.h>

#include <new>

#include "archive.h"

FitStatus check_entry_fits(std::uint64_t position, std::uint64_t payload_length,
                           std::uint64_t unpacked_size) {
    if (unpacked_size > field_limit || payload_length > field_limit)
        return FitStatus::entry_too_large;
    if (payload_length > 0 && position > field_limit) return FitStatus::offset_too_large;
    return FitStatus::ok;
}

namespace {

// Deflates `contents` into at most `room` bytes. False when the stream does not fit, which
// is the signal to store the contents instead.
bool deflate_into(const unsigned char* contents, std::size_t size, int level,
                  unsigned char* out, std::size_t room, std::size_t* produced) {
    z_stream stream{};
    if (deflateInit(&stream, level) != Z_OK) throw std::bad_alloc();
    // Both sizes are below 4 GiB, so they fit zlib's 32-bit counters.
    stream.next_in = const_cast<unsigned char*>(contents);
    stream.avail_in = static_cast<uInt>(size);
    stream.next_out = out;
    stream.avail_out = static_cast<uInt>(room);
    int result = deflate(&stream, Z_FINISH);
    *produced = room - stream.avail_out;
    deflateEnd(&stream);
    if (result == Z_MEM_ERROR) throw std::bad_alloc();
    return result == Z_STREAM_END;
}

}  // namespace

Payload PayloadPacker::pack(const unsigned char* contents, std::size_t size, int level) {
    const auto unpacked = static_cast<std::uint32_t>(size);
    Payload stored{contents, size, unpacked, unpacked, false};
    if (level == store_only || size < 2) return stored;

    // A stream that fills size - 1 bytes is not smaller, so the buffer never needs more.
    const std::size_t room = size - 1;
    unsigned char* out = compressed_.reserve(room);
    std::size_t produced = 0;
    if (!deflate_into(contents, size, level, out, room, &produced)) return stored;
    return {out, produced, static_cast<std::uint32_t>(produced), unpacked, true};
}

WriteStatus ArchiveWriter::write(const void* data, std::size_t size) {
    if (size == 0) return WriteStatus::ok;
    if (!platform::write_all(out_, data, size)) {
        error_ = platform::last_error();
        return WriteStatus::write_failed;
    }
    position_ += size;
    return WriteStatus::ok;
}

WriteStatus ArchiveWriter::add(const std::u16string& name, const Payload& payload) {
    if (check_entry_fits(position_, payload.size, payload.unpacked_size) != FitStatus::ok)
        return WriteStatus::offset_too_large;
    const std::uint64_t record_bytes = record_header_size + 2 * static_cast<std::uint64_t>(name.size());
    if (table_.size() + record_bytes > field_limit || entry_count_ == field_limit)
        return WriteStatus::table_too_large;

    // An empty payload is never read, so past 4 GiB its data_offset is simply 0.
    const std::uint32_t data_offset =
        position_ <= field_limit ? static_cast<std::uint32_t>(position_) : 0;
    if (WriteStatus s = write(payload.data, payload.size); s != WriteStatus::ok) return s;

    EntryRecord fields;
    fields.data_offset = data_offset;
    fields.stored_size = payload.stored_size;
    fields.unpacked_size = payload.unpacked_size;
    fields.name_length = static_cast<std::uint32_t>(name.size());
    append_record(table_, fields, name);
    ++entry_count_;
    return WriteStatus::ok;
}

WriteStatus ArchiveWriter::finish() {
    unsigned char trailer[trailer_size];
    encode_trailer({entry_count_, static_cast<std::uint32_t>(table_.size())}, trailer);
    if (WriteStatus s = write(table_.data(), table_.size()); s != WriteStatus::ok) return s;
    return write(trailer, sizeof trailer);
}
