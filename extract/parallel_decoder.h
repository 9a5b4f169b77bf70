// parallel_decoder.h - the pieces of a parallel inflation that touch zlib: one inflater over
// the stream, started at its beginning or at any block boundary, that stops at block boundaries;
// and the buffers every thread of the inflation works in.
#pragma once

#include <zlib.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

namespace parallel {

constexpr std::size_t window_size = 32 << 10;
constexpr std::uint64_t no_limit = ~std::uint64_t{0};

// A buffer in pages of its own, given back to the system when it goes: kept by the heap of
// the worker that made it, the parts of one large entry after another would pile up.
struct ReleasePages {
    std::size_t size;
    void operator()(unsigned char* block) const;
};
using Pages = std::unique_ptr<unsigned char[], ReleasePages>;

// Throws std::bad_alloc.
Pages pages(std::size_t size);

using Read = std::function<bool(std::uint64_t, unsigned char*, std::size_t)>;
using Sink = std::function<bool(const unsigned char*, std::size_t)>;

enum class Stop { reached, last_block, full, input_ended, damaged, read_failed, out_of_memory, cancelled };

struct Step {
    Stop stop = Stop::damaged;
    std::uint64_t boundary = 0;       // the bit of the last block boundary passed
    std::size_t boundary_output = 0;  // bytes produced up to it in this step
    std::size_t output = 0;           // bytes produced in this step
};

inline bool operator==(const Step& a, const Step& b) {
    return a.stop == b.stop && a.boundary == b.boundary && a.boundary_output == b.boundary_output &&
           a.output == b.output;
}

// One zlib inflater over the stream, started at its beginning or at a block boundary.
class Decoder {
public:
    Decoder(const Read& read, std::uint64_t length, std::size_t piece, const std::atomic<bool>* cancelled);
    ~Decoder();
    Decoder(const Decoder&) = delete;
    Decoder& operator=(const Decoder&) = delete;

    // From the zlib header on. False when zlib has no memory.
    bool begin_stream();
    // From the block starting at `bit`, with `window_length` bytes before it. False when zlib
    // has no memory or the first byte cannot be read.
    bool begin_at(std::uint64_t bit, const unsigned char* window, std::size_t window_length);
    // Inflates into `room` bytes at `out` until a block boundary at or past `target`, the end
    // of the last block, a full output or a failure.
    Step step(unsigned char* out, std::size_t room, std::uint64_t target, const std::atomic<bool>* abandoned = nullptr);

private:
    bool reset(int window_bits);
    bool feed();

    const Read& read_;
    const std::uint64_t length_;
    const std::size_t piece_;
    const std::atomic<bool>* cancelled_;
    Pages input_;
    z_stream z_{};
    bool ready_ = false;
    std::uint64_t fed_ = 0;       // the stream offset after the last byte handed to zlib
    std::uint64_t boundary_ = 0;  // the last block boundary passed
};

}  // namespace parallel
