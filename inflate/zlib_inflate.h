// zlib_inflate.h - zlib alone: the inflater of record, whole and in pieces.
#pragma once

#include <zlib.h>

#include <cstddef>
#include <memory>

#include "fast_inflate.h"

namespace zlib_inflate {

// zlib's memory comes from operator new like everyone else's, so that running short of it is
// the same std::bad_alloc wherever it happens.
voidpf allocate(voidpf, uInt items, uInt size);
void release(voidpf, voidpf block);

// Out of memory is never a verdict on the stream: Z_MEM_ERROR becomes std::bad_alloc.
int checked(int result);

// uncompress, with Z_MEM_ERROR thrown as std::bad_alloc.
bool uncompress(const unsigned char* source, std::size_t source_length, unsigned char* destination,
                std::size_t* length);

// A zlib stream inflated in pieces with zlib's own window, as StreamingInflater promises.
class Pieces {
public:
    Pieces(std::size_t input_piece, std::size_t output_piece);  // throws std::bad_alloc
    ~Pieces();
    Pieces(const Pieces&) = delete;
    Pieces& operator=(const Pieces&) = delete;

    fast_inflate::StreamStatus inflate(std::uint64_t source_length, std::uint64_t room,
                                       const fast_inflate::StreamingInflater::Source& source,
                                       const fast_inflate::StreamingInflater::Sink& sink,
                                       const std::atomic<bool>* cancelled);

private:
    std::size_t input_piece_, output_piece_;
    std::unique_ptr<unsigned char[]> input_, output_;
    z_stream stream_{};
    bool initialised_ = false;
};

}  // namespace zlib_inflate
