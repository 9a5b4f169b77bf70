// entry.h - one entry's bytes: streamed from the archive into its file piece by piece, or, for
// tolvane-pack's inspection, loaded whole into buffers reused across entries.
//
// Whatever the way, the bytes are those zlib's uncompress gives into a buffer of unpacked_size
// bytes when a compressed payload inflates, and the payload as stored otherwise.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "archive.h"
#include "platform.h"

enum class InflateStatus {
    inflated,      // the stream ended within `room` bytes and its check value matched
    refused,       // uncompress would fail: damaged, truncated, a dictionary, or too long
    read_failed,   // the source could not give the next bytes
    write_failed,  // the sink refused a piece
    cancelled,
};

// Inflates a zlib stream in bounded pieces, each handed to the sink as soon as it is made.
// One inflater serves one thread; its buffers and zlib state are kept from entry to entry.
class StreamInflater {
public:
    static constexpr std::size_t default_input_piece = 256 << 10;
    static constexpr std::size_t default_output_piece = 1 << 20;

    // Gives the next `size` bytes of the stream into `buffer`; false when it cannot.
    using Source = std::function<bool(unsigned char* buffer, std::size_t size)>;
    using Sink = std::function<bool(const unsigned char* data, std::size_t size)>;

    // Takes its two buffers at once; throws std::bad_alloc when they cannot be had.
    explicit StreamInflater(std::size_t input_piece = default_input_piece,
                            std::size_t output_piece = default_output_piece);
    ~StreamInflater();
    StreamInflater(const StreamInflater&) = delete;
    StreamInflater& operator=(const StreamInflater&) = delete;

    // Inflates the `source_length` bytes `source` gives, producing at most `room` bytes (room
    // at least 1). After refused the sink may have taken some bytes already. Throws
    // std::bad_alloc when the buffers or zlib's own memory cannot be had.
    InflateStatus inflate(std::uint64_t source_length, std::uint64_t room, const Source& source,
                          const Sink& sink, const std::atomic<bool>* cancelled = nullptr);

private:
    struct State;
    std::unique_ptr<State> state_;
};

// Gives `record`'s payload from `archive` to a StreamInflater, piece after piece from its
// data_offset. When a piece cannot be had, `error` becomes the error number, or 0 when the
// archive ended first. `error` must outlive the source.
StreamInflater::Source payload_source(platform::FileHandle archive, const EntryRecord& record, int& error);

enum class OutputStatus {
    written,
    read_failed,   // the payload could not be read; `error` is 0 when the archive ended early
    write_failed,  // the output could not take the bytes (or could not be emptied); `error` says why
    cancelled,
};

struct OutputResult {
    OutputStatus status = OutputStatus::written;
    int error = 0;
    bool stored_after_failed_inflation = false;  // written: compressed, but it did not inflate
};

// Where an EntryWriter puts an entry's bytes, from its start: an open output, or a spill.
class OutputSink {
public:
    virtual ~OutputSink() = default;
    // False when the bytes could not all be taken; platform::last_error() tells why.
    virtual bool write(const unsigned char* data, std::size_t size) = 0;
    // Appends `size` bytes of `source` from absolute `offset`, as platform::copy_range does.
    virtual platform::CopyStatus copy_from(platform::FileHandle source, std::uint64_t offset, std::uint64_t size) = 0;
    // Drops what was put so far, to start again. False on failure; last_error() tells why.
    virtual bool empty() = 0;
};

// An open output as a sink, at its current position.
class FileSink : public OutputSink {
public:
    explicit FileSink(platform::FileHandle file) : file_(file) {}
    bool write(const unsigned char* data, std::size_t size) override;
    platform::CopyStatus copy_from(platform::FileHandle source, std::uint64_t offset, std::uint64_t size) override;
    bool empty() override;

private:
    platform::FileHandle file_;
};

class HelperOffer;

// Writes entries' bytes into their open, empty outputs. One writer serves one thread.
class EntryWriter {
public:
    // A compressed payload from this size up is inflated on the threads `offer` lends, from
    // the moment it lends at least three, when the process has processors for them.
    static constexpr std::uint32_t parallel_threshold = 8 << 20;

    // nullptr (the default): every entry is inflated on the writer's own thread.
    void offer_helpers(HelperOffer* offer) { offer_ = offer; }
    HelperOffer* helpers_offered() const { return offer_; }

    // Writes `record`'s bytes from `archive` to `out`: the inflated payload when it is
    // compressed and inflates, else the payload as stored (a failed inflation is undone by
    // emptying `out` first). A payload of length 0 is not read at all. Throws std::bad_alloc.
    OutputResult write(platform::FileHandle archive, const EntryRecord& record, platform::FileHandle out,
                      const std::atomic<bool>* cancelled = nullptr);
    // The same into an empty sink.
    OutputResult write(platform::FileHandle archive, const EntryRecord& record, OutputSink& out,
                      const std::atomic<bool>* cancelled = nullptr);

private:
    OutputResult copy_stored(platform::FileHandle archive, const EntryRecord& record, OutputSink& out,
                            const std::atomic<bool>* cancelled);

    // Empty when the entry is to be inflated on this thread alone.
    std::optional<OutputResult> write_in_parallel(platform::FileHandle archive, const EntryRecord& record,
                                                  OutputSink& out, const std::atomic<bool>* cancelled);

    StreamInflater inflater_;
    HelperOffer* offer_ = nullptr;
};

class ByteBuffer {
public:
    // Bytes a buffer may hold beyond what it was last asked for.
    static constexpr std::size_t slack = 8 << 20;

    // At least `size` and at most `size` + slack bytes, contents unspecified. Throws
    // std::bad_alloc.
    unsigned char* reserve(std::size_t size);
    unsigned char* data() { return data_.get(); }

private:
    // Blocks from this size up come from platform::allocate_pages, whose large pages cost
    // far fewer page faults than the heap's small ones.
    static constexpr std::size_t page_block = 2 << 20;

    struct Release {
        std::size_t size;
        void operator()(unsigned char* block) const;
    };

    std::unique_ptr<unsigned char[], Release> data_;
    std::size_t capacity_ = 0;
};

// No deflate stream inflates to more than 1032 bytes per byte it holds (258-byte matches
// coded in two bits), so no entry needs an inflate buffer larger than this.
std::uint64_t inflate_bound(std::uint32_t payload_length);

// Inflates the zlib stream `source` into `destination`, which has room for `*length` bytes;
// on success `*length` becomes the number of bytes produced. False when the stream is damaged,
// truncated, needs a dictionary, or would not fit. This is zlib's uncompress. Throws
// std::bad_alloc when zlib has no memory.
bool inflate_payload(const unsigned char* source, std::size_t source_length,
                     unsigned char* destination, std::size_t* length);

enum class LoadStatus {
    ok,
    outside_archive,  // data_offset + payload_length lies beyond the end of the file
    read_failed,      // the read failed or the file ended early; error() tells which
};

struct EntryOutput {
    const unsigned char* data = nullptr;
    std::size_t size = 0;
    bool inflated = false;  // false also when a compressed payload failed to inflate
};

// Entries held whole in memory, one at a time; the buffers grow to the largest entry seen and
// are never zero-filled: every byte handed out was read from the archive or inflated.
class EntryLoader {
public:
    // Produces the bytes to write for `record`: the inflated payload when it is compressed
    // and inflates, else the payload as stored. `output` stays valid until the next load.
    LoadStatus load(platform::FileHandle archive, std::uint64_t file_size,
                    const EntryRecord& record, EntryOutput& output);

    // After read_failed: the error number, or 0 when the file ended before the payload did.
    int error() const { return error_; }

private:
    ByteBuffer payload_;
    ByteBuffer inflated_;
    int error_ = 0;
};
