// entry_stream.h - the bytes tolvane writes for an entry, handed over piece by piece.
//
// A compressed payload goes through the extractor's streaming inflater; when it turns out not
// to inflate, the receiver is told to start again and gets the payload as stored, as tolvane's
// file gets it. Memory stays within the inflater's pieces and one read buffer, whatever the
// entry's size.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

#include "archive.h"
#include "entry.h"
#include "platform.h"

enum class StreamStatus {
    ok,
    read_failed,  // the payload could not be read; `error` is 0 when the archive ended early
    stopped,      // the receiver asked to stop
};

struct StreamResult {
    StreamStatus status = StreamStatus::ok;
    int error = 0;
    bool inflated = false;  // false also for a compressed payload that did not inflate
};

class EntryStream {
public:
    static constexpr std::size_t read_piece = 1 << 20;

    // Takes the next piece; false stops the stream.
    using Receiver = std::function<bool(const unsigned char* data, std::size_t size)>;

    // Streams `record`'s bytes from `archive`, whose verdict must be written (its payload lies
    // inside the file or is empty). `restart` is called before the stored bytes follow bytes
    // of a stream that did not inflate. Throws std::bad_alloc.
    StreamResult run(platform::FileHandle archive, const EntryRecord& record, const Receiver& receive,
                     const std::function<void()>& restart);

private:
    StreamResult stored(platform::FileHandle archive, const EntryRecord& record, const Receiver& receive);

    StreamInflater inflater_;
    std::unique_ptr<unsigned char[]> buffer_;
};
