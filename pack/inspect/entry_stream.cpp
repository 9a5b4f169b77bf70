// entry_stream.cpp - an entry's bytes in pieces: inflated, or as stored.
#include "entry_stream.h"

#include <algorithm>

// Hands an entry's bytes to a receiver in pieces, inflating a compressed payload and passing any
// other through as stored. When the inflater refuses the stream, run calls `restart` and sends the
// raw payload through the same path as an uncompressed entry. The read buffer is made at the first
// payload that needs it and kept for later entries, so a piece is valid only during the receiver's
// call.
StreamResult EntryStream::stored(platform::FileHandle archive, const EntryRecord& record,
                                 const Receiver& receive) {
    StreamResult result;
    const std::uint32_t length = payload_length(record);
    if (length > 0 && !buffer_) buffer_.reset(new unsigned char[read_piece]);
    for (std::uint64_t done = 0; done < length;) {
        // A payload of 2.5 MiB comes as pieces of 1 MiB, 1 MiB and 0.5 MiB.
        const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(read_piece, length - done));
        const std::int64_t got = platform::read_at(archive, record.data_offset + done, buffer_.get(), want);
        if (got != static_cast<std::int64_t>(want)) {
            result.status = StreamStatus::read_failed;
            result.error = got < 0 ? platform::last_error() : 0;
            return result;
        }
        if (!receive(buffer_.get(), want)) {
            result.status = StreamStatus::stopped;
            return result;
        }
        done += want;
    }
    return result;
}

StreamResult EntryStream::run(platform::FileHandle archive, const EntryRecord& record, const Receiver& receive,
                              const std::function<void()>& restart) {
    if (!is_compressed(record)) return stored(archive, record, receive);

    StreamResult result;
    const StreamInflater::Source source = payload_source(archive, record, result.error);
    switch (inflater_.inflate(payload_length(record), record.unpacked_size, source, receive)) {
        case InflateStatus::inflated:
            result.inflated = true;
            return result;
        case InflateStatus::read_failed:
            result.status = StreamStatus::read_failed;
            return result;
        case InflateStatus::write_failed:
        case InflateStatus::cancelled:
            result.status = StreamStatus::stopped;
            return result;
        case InflateStatus::refused:
            break;
    }
    // Only a refused stream gets here. The receiver may already hold inflated bytes, so it must
    // hear of the restart before the first stored piece.
    restart();
    return stored(archive, record, receive);
}
