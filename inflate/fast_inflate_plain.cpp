// fast_inflate_plain.cpp - builds without a faster inflater: zlib does all the work.
#include "fast_inflate.h"

#include "zlib_inflate.h"

namespace fast_inflate {

bool accelerated() { return false; }

struct Inflater::State {};

Inflater::Inflater(const Limits&) {}
Inflater::~Inflater() = default;

bool Inflater::uncompress(const unsigned char* source, std::size_t source_length, unsigned char* destination,
                          std::size_t* length) {
    return zlib_inflate::uncompress(source, source_length, destination, length);
}

// zlib inflates a stream whole, not block by block: nothing is counted.
BlockCounts Inflater::last_blocks() const { return {}; }

struct StreamingInflater::State {
    zlib_inflate::Pieces pieces;
};

StreamingInflater::StreamingInflater(std::size_t input_piece, std::size_t output_piece, const Limits&)
    : state_(new State{zlib_inflate::Pieces(input_piece, output_piece)}) {}
StreamingInflater::~StreamingInflater() = default;

StreamStatus StreamingInflater::inflate(std::uint64_t source_length, std::uint64_t room, const Source& source,
                                        const Sink& sink, const std::atomic<bool>* cancelled) {
    return state_->pieces.inflate(source_length, room, source, sink, cancelled);
}

BlockCounts StreamingInflater::last_blocks() const { return {}; }

}  // namespace fast_inflate
