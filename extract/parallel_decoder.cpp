// parallel_decoder.cpp - zlib driven a block at a time, from the stream's start or from any
// block boundary: zlib decides every bit, and block boundaries are where inflate stops with
// Z_BLOCK.
#include "parallel_decoder.h"

#include <algorithm>
#include <new>

#include "platform.h"

namespace parallel {

// Drives one zlib inflater over a stream that is read a piece at a time through a callback. A
// successful begin_stream or begin_at must come before step, and each further step resumes where
// the last one stopped. The inflater's state, fed_ and boundary_ carry over between steps, and
// feed refills the input once zlib has used it up.
void ReleasePages::operator()(unsigned char* block) const { platform::free_pages(block, size); }

Pages pages(std::size_t size) {
    auto* block = static_cast<unsigned char*>(platform::allocate_pages(size));
    if (!block) throw std::bad_alloc();
    return Pages(block, ReleasePages{size});
}

// Keeps a reference to `read`, not a copy, so the callable must outlive the decoder; `cancelled`
// may be null.
Decoder::Decoder(const Read& read, std::uint64_t length, std::size_t piece, const std::atomic<bool>* cancelled)
    : read_(read), length_(length), piece_(piece), cancelled_(cancelled), input_(pages(piece)) {}

Decoder::~Decoder() {
    if (ready_) inflateEnd(&z_);
}

bool Decoder::begin_stream() {
    // The check value is computed and compared by the join, over every part alike.
    if (!reset(15) || inflateValidate(&z_, 0) != Z_OK) return false;
    fed_ = 0;
    boundary_ = 0;
    return true;
}

bool Decoder::begin_at(std::uint64_t bit, const unsigned char* window, std::size_t window_length) {
    // Negative window bits select raw deflate, since a block in mid-stream has no zlib header
    // before it.
    if (!reset(-15)) return false;
    fed_ = bit / 8;
    boundary_ = bit;
    // A block may start inside a byte: for bit 83, fed_ is 10 and used is 3, so the upper 5 bits
    // of byte 10 are primed and reading goes on at byte 11.
    if (const unsigned used = bit % 8) {
        unsigned char first;
        if (!read_(fed_, &first, 1)) return false;
        ++fed_;
        if (inflatePrime(&z_, static_cast<int>(8 - used), first >> used) != Z_OK) return false;
    }
    if (window_length > 0 &&
        inflateSetDictionary(&z_, window, static_cast<uInt>(window_length)) != Z_OK)
        return false;
    return true;
}

Step Decoder::step(unsigned char* out, std::size_t room, std::uint64_t target, const std::atomic<bool>* abandoned) {
    Step s;
    // A step that passes no boundary reports the earlier one, with boundary_output 0.
    s.boundary = boundary_;
    z_.next_out = out;
    z_.avail_out = static_cast<uInt>(room);
    for (;;) {
        if ((cancelled_ && cancelled_->load(std::memory_order_relaxed)) ||
            (abandoned && abandoned->load(std::memory_order_relaxed))) {
            s.stop = Stop::cancelled;
            break;
        }
        if (z_.avail_in == 0 && fed_ < length_ && !feed()) {
            s.stop = Stop::read_failed;
            break;
        }
        const int result = inflate(&z_, Z_BLOCK);
        if (result == Z_MEM_ERROR) {
            s.stop = Stop::out_of_memory;
            break;
        }
        // Z_STREAM_END cannot come before the last block's boundary; Z_NEED_DICT is damage.
        if (result != Z_OK && result != Z_BUF_ERROR) {
            s.stop = Stop::damaged;
            break;
        }
        if (z_.data_type & 128) {
            // Input taken, less the bits zlib has not used of its last byte: with fed_ 1000,
            // avail_in 400 and 3 bits unused, 600 * 8 - 3 = 4797.
            boundary_ = (fed_ - z_.avail_in) * 8 - static_cast<unsigned>(z_.data_type & 63);
            s.boundary = boundary_;
            s.boundary_output = room - z_.avail_out;
            if (z_.data_type & 64) {
                s.stop = Stop::last_block;
                break;
            }
            if (boundary_ >= target) {
                s.stop = Stop::reached;
                break;
            }
        }
        // Tested after the boundary, so a target reached just as the output fills counts as
        // reached, not full.
        if (z_.avail_out == 0) {
            s.stop = Stop::full;
            break;
        }
        if (result == Z_BUF_ERROR && z_.avail_in == 0 && fed_ == length_) {
            s.stop = Stop::input_ended;
            break;
        }
    }
    s.output = room - z_.avail_out;
    return s;
}

bool Decoder::reset(int window_bits) {
    if (!ready_) {
        z_ = z_stream{};
        if (inflateInit2(&z_, window_bits) != Z_OK) return false;
        ready_ = true;
    } else if (inflateReset2(&z_, window_bits) != Z_OK) {
        return false;
    }
    // Input left from an earlier position must not be inflated at the new one.
    z_.next_in = nullptr;
    z_.avail_in = 0;
    return true;
}

bool Decoder::feed() {
    const std::size_t size = static_cast<std::size_t>(std::min<std::uint64_t>(piece_, length_ - fed_));
    if (!read_(fed_, input_.get(), size)) return false;
    z_.next_in = input_.get();
    z_.avail_in = static_cast<uInt>(size);
    fed_ += size;
    return true;
}

}  // namespace parallel
