// zlib_inflate.cpp - zlib alone, whole and in pieces.
#include "zlib_inflate.h"

#include <algorithm>
#include <new>

namespace zlib_inflate {

voidpf allocate(voidpf, uInt items, uInt size) {
    if (size != 0 && items > static_cast<uInt>(-1) / size) return Z_NULL;
    return ::operator new(static_cast<std::size_t>(items) * size, std::nothrow);
}

void release(voidpf, voidpf block) { ::operator delete(block); }

int checked(int result) {
    if (result == Z_MEM_ERROR) throw std::bad_alloc();
    return result;
}

bool uncompress(const unsigned char* source, std::size_t source_length, unsigned char* destination,
                std::size_t* length) {
    uLongf produced = static_cast<uLongf>(*length);
    if (checked(::uncompress(destination, &produced, source, static_cast<uLong>(source_length))) != Z_OK) return false;
    *length = produced;
    return true;
}

// The buffers are had at once, so that an inflater made while memory was plentiful never
// needs more of it later.
Pieces::Pieces(std::size_t input_piece, std::size_t output_piece)
    : input_piece_(input_piece),
      output_piece_(output_piece),
      input_(new unsigned char[input_piece]),
      output_(new unsigned char[output_piece]) {}

Pieces::~Pieces() {
    if (initialised_) inflateEnd(&stream_);
}

fast_inflate::StreamStatus Pieces::inflate(std::uint64_t source_length, std::uint64_t room,
                                           const fast_inflate::StreamingInflater::Source& source,
                                           const fast_inflate::StreamingInflater::Sink& sink,
                                           const std::atomic<bool>* cancelled) {
    using fast_inflate::StreamStatus;
    z_stream& z = stream_;
    if (!initialised_) {
        z = z_stream{};
        z.zalloc = allocate;
        z.zfree = release;
        if (checked(inflateInit(&z)) != Z_OK) return StreamStatus::refused;
        initialised_ = true;
    } else if (checked(inflateReset(&z)) != Z_OK) {
        return StreamStatus::refused;
    }
    z.next_in = nullptr;
    z.avail_in = 0;
    z.next_out = nullptr;
    z.avail_out = 0;

    std::uint64_t input_left = source_length, output_left = room;
    std::size_t given = 0;  // the size of the output piece zlib is filling
    int result;
    do {
        if (cancelled && cancelled->load(std::memory_order_relaxed)) return StreamStatus::cancelled;
        if (z.avail_out == 0) {
            if (given > 0 && !sink(output_.get(), given)) return StreamStatus::write_failed;
            given = static_cast<std::size_t>(std::min<std::uint64_t>(output_piece_, output_left));
            output_left -= given;
            z.next_out = output_.get();
            z.avail_out = static_cast<uInt>(given);
        }
        if (z.avail_in == 0 && input_left > 0) {
            const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(input_piece_, input_left));
            if (!source(input_.get(), want)) return StreamStatus::read_failed;
            input_left -= want;
            z.next_in = input_.get();
            z.avail_in = static_cast<uInt>(want);
        }
        result = checked(::inflate(&z, Z_NO_FLUSH));
    } while (result == Z_OK);
    if (result != Z_STREAM_END) return StreamStatus::refused;
    const std::size_t last = given - z.avail_out;
    if (last > 0 && !sink(output_.get(), last)) return StreamStatus::write_failed;
    return StreamStatus::inflated;
}

}  // namespace zlib_inflate
