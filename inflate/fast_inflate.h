// fast_inflate.h - zlib streams inflated with zlib's verdict on every one of them, by a faster
// inflater where the build has one.
//
// zlib's uncompress into a buffer of `room` bytes is the inflater of record: where it succeeds
// these give its bytes and length, where it fails they fail. Where the build has ISA-L
// (accelerated() is true), ISA-L inflates the blocks whose every codeword zlib would read the
// same way, and zlib the rest; fast_inflate.cpp holds the argument.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

namespace fast_inflate {

// True where this build has the faster inflater; false where zlib does all the work.
bool accelerated();

// How the blocks of the last stream were inflated. A block the faster inflater began but did
// not finish is zlib's; a stream left to zlib whole counts no blocks.
struct BlockCounts {
    std::uint64_t fast = 0;
    std::uint64_t by_zlib = 0;
};

// The faster inflater's sizes; tests make them small to cross every seam.
struct Limits {
    // Streams read or handed on in smaller pieces are left to zlib alone: whole blocks would
    // not fit them.
    std::size_t least_input_piece = 16 << 10;
    std::size_t least_output_piece = 64 << 10;
    // A block that made fewer bytes is followed by zlib, which goes on from where it stands:
    // starting the faster inflater on a block costs about what zlib takes for a few KiB.
    std::uint64_t small_block = 8 << 10;
    // A stream with less room than this is zlib's alone, for the same reason.
    std::uint64_t least_room = 12 << 10;
};

// One-shot, for streams held whole in memory. One inflater serves one thread; its state is
// kept from stream to stream.
class Inflater {
public:
    explicit Inflater(const Limits& limits = Limits());  // throws std::bad_alloc
    ~Inflater();
    Inflater(const Inflater&) = delete;
    Inflater& operator=(const Inflater&) = delete;

    // uncompress's verdict: inflates the zlib stream `source` into `destination`, which has
    // room for `*length` bytes (at least 1); on success `*length` becomes the number of bytes
    // produced. After a failure `destination` holds unspecified bytes. Throws std::bad_alloc
    // when zlib has no memory.
    bool uncompress(const unsigned char* source, std::size_t source_length, unsigned char* destination,
                    std::size_t* length);
    BlockCounts last_blocks() const;

private:
    struct State;
    std::unique_ptr<State> state_;
};

enum class StreamStatus {
    inflated,      // the stream ended within `room` bytes and its check value matched
    refused,       // uncompress would fail: damaged, truncated, a dictionary, or too long
    read_failed,   // the source could not give the next bytes
    write_failed,  // the sink refused a piece
    cancelled,
};

// Inflates a zlib stream in bounded pieces, each handed to the sink as soon as it is made.
// One inflater serves one thread; its buffers are had at once and kept from stream to stream.
class StreamingInflater {
public:
    // Gives the next `size` bytes of the stream into `buffer`; false when it cannot.
    using Source = std::function<bool(unsigned char* buffer, std::size_t size)>;
    using Sink = std::function<bool(const unsigned char* data, std::size_t size)>;

    // Reads at most `input_piece` bytes at a time and hands the sink at most `output_piece`
    // (both at least 1). Throws std::bad_alloc.
    StreamingInflater(std::size_t input_piece, std::size_t output_piece, const Limits& limits = Limits());
    ~StreamingInflater();
    StreamingInflater(const StreamingInflater&) = delete;
    StreamingInflater& operator=(const StreamingInflater&) = delete;

    // Inflates the `source_length` bytes `source` gives, producing at most `room` bytes (room
    // at least 1). After refused the sink may have taken some bytes already. Throws
    // std::bad_alloc when zlib has no memory.
    StreamStatus inflate(std::uint64_t source_length, std::uint64_t room, const Source& source, const Sink& sink,
                         const std::atomic<bool>* cancelled = nullptr);
    BlockCounts last_blocks() const;

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace fast_inflate
