// pipe_output.cpp - entries written to a stream, inflated only once they are known to inflate.
#include "pipe_output.h"

#include <algorithm>
#include <cstring>

EntryStreamer::EntryStreamer(std::size_t held_limit, std::size_t input_piece, std::size_t output_piece)
    : held_limit_(held_limit), inflater_(input_piece, output_piece) {}

PipeResult EntryStreamer::copy_stored(platform::FileHandle archive, const EntryRecord& record,
                                        platform::FileHandle out) {
    PipeResult result;
    switch (platform::copy_range(archive, record.data_offset, out, payload_length(record))) {
        case platform::CopyStatus::ok:
            return result;
        case platform::CopyStatus::source_ended:
            result.status = PipeStatus::read_failed;
            break;
        case platform::CopyStatus::read_failed:
            result = {PipeStatus::read_failed, platform::last_error()};
            break;
        case platform::CopyStatus::write_failed:
            result = {PipeStatus::write_failed, platform::last_error()};
            break;
    }
    // What the copy had put out before it failed cannot be told; say that some may be there.
    result.partly_written = payload_length(record) > 0;
    return result;
}

PipeResult EntryStreamer::write(platform::FileHandle archive, const EntryRecord& record,
                                  platform::FileHandle out) {
    if (!is_compressed(record)) return copy_stored(archive, record, out);
    PipeResult result;
    std::size_t held = 0;
    std::uint64_t produced = 0;
    if (!hold_inflated(archive, record, out, held, produced, result)) return result;
    if (produced > held) return stream_inflated(archive, record, out);
    if (produced > 0 && !platform::write_all(out, held_.data(), static_cast<std::size_t>(produced))) {
        result = {PipeStatus::write_failed, platform::last_error()};
        result.partly_written = true;
    }
    return result;
}

// The first pass: into memory while it fits, `hold` bytes, then only counted. False, with
// `result` final, when the stream does not inflate (its stored bytes are written instead) or
// cannot be read.
bool EntryStreamer::hold_inflated(platform::FileHandle archive, const EntryRecord& record, platform::FileHandle out,
                                  std::size_t& hold, std::uint64_t& produced, PipeResult& result) {
    const std::uint64_t room = std::min<std::uint64_t>(record.unpacked_size, inflate_bound(payload_length(record)));
    hold = static_cast<std::size_t>(std::min<std::uint64_t>(room, held_limit_));
    unsigned char* held = held_.reserve(hold);
    const StreamInflater::Sink count = [&](const unsigned char* data, std::size_t size) {
        if (produced + size <= hold) std::memcpy(held + produced, data, size);
        produced += size;
        return true;
    };
    switch (inflater_.inflate(payload_length(record), record.unpacked_size,
                              payload_source(archive, record, result.error), count)) {
        case InflateStatus::inflated:
            return true;
        case InflateStatus::refused:
            result = copy_stored(archive, record, out);
            result.stored_after_failed_inflation = result.status == PipeStatus::written;
            break;
        case InflateStatus::read_failed:
            result.status = PipeStatus::read_failed;
            break;
        case InflateStatus::write_failed:
        case InflateStatus::cancelled:
            result.status = PipeStatus::write_failed;  // neither can happen with this sink
            break;
    }
    return false;
}

// The second pass: the stream is known to inflate, so it goes out piece by piece.
PipeResult EntryStreamer::stream_inflated(platform::FileHandle archive, const EntryRecord& record,
                                          platform::FileHandle out) {
    PipeResult result;
    bool wrote = false;
    const StreamInflater::Sink put = [&](const unsigned char* data, std::size_t size) {
        wrote = true;
        if (platform::write_all(out, data, size)) return true;
        result.error = platform::last_error();
        return false;
    };
    switch (inflater_.inflate(payload_length(record), record.unpacked_size,
                              payload_source(archive, record, result.error), put)) {
        case InflateStatus::inflated:
            return result;
        case InflateStatus::write_failed:
            result.status = PipeStatus::write_failed;
            break;
        default:  // the archive changed between the passes
            result.status = PipeStatus::read_failed;
            break;
    }
    result.partly_written = wrote;
    return result;
}
