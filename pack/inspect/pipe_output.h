// pipe_output.h - an entry's bytes written to a stream that cannot be taken back (a pipe, a
// terminal), as extraction would write them into its file.
//
// A file that received part of an inflation that then failed is emptied and given the stored
// bytes; a stream cannot be emptied, so nothing of an inflation reaches it before the whole
// stream is known to inflate. An entry that inflates into at most `held_limit` bytes is held
// in memory once; a larger one is inflated twice, once to check it and once to write it, so
// memory stays bounded whatever the entry's size.
#pragma once

#include <cstddef>

#include "archive.h"
#include "entry.h"
#include "platform.h"

enum class PipeStatus {
    written,
    read_failed,   // the payload could not be read; `error` is 0 when the archive ended early
    write_failed,  // the stream refused bytes; `error` says why
};

struct PipeResult {
    PipeStatus status = PipeStatus::written;
    int error = 0;
    bool stored_after_failed_inflation = false;  // compressed, but it did not inflate
    bool partly_written = false;  // after a failure: some of the entry's bytes reached the stream
};

class EntryStreamer {
public:
    static constexpr std::size_t default_held_limit = 8 << 20;

    explicit EntryStreamer(std::size_t held_limit = default_held_limit,
                           std::size_t input_piece = StreamInflater::default_input_piece,
                           std::size_t output_piece = StreamInflater::default_output_piece);

    // Writes `record`'s bytes from `archive` to `out`: the inflated payload when it is
    // compressed and inflates, else the payload as stored. Throws std::bad_alloc.
    PipeResult write(platform::FileHandle archive, const EntryRecord& record, platform::FileHandle out);

private:
    PipeResult copy_stored(platform::FileHandle archive, const EntryRecord& record, platform::FileHandle out);
    bool hold_inflated(platform::FileHandle archive, const EntryRecord& record, platform::FileHandle out,
                       std::size_t& hold, std::uint64_t& produced, PipeResult& result);
    PipeResult stream_inflated(platform::FileHandle archive, const EntryRecord& record, platform::FileHandle out);

    std::size_t held_limit_;
    StreamInflater inflater_;
    ByteBuffer held_;
};
