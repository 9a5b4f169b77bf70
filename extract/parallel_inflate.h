// parallel_inflate.h - one large zlib stream inflated on several threads.
//
// Later parts of the stream are inflated ahead, from guessed block starts, each twice with two
// different made-up windows: a byte that comes out the same both times owes nothing to the
// window, and one that differs names the window byte it copies. The parts are joined in order
// only where one ends exactly where the next was begun; what cannot be joined is inflated in
// order with the true window. Any doubt at all ends in `undecided`, and then the one-thread
// inflation decides.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>

// Threads lent to one entry's inflation: the workers that have nothing else to do.
class HelperOffer {
public:
    virtual ~HelperOffer() = default;
    // At most `wanted` threads the entry may run beside its own, each given back afterwards.
    virtual unsigned take(unsigned wanted) = 0;
    virtual void give_back(unsigned count) = 0;
};

enum class ParallelStatus {
    inflated,      // the bytes given are what the one-thread inflation gives
    undecided,     // damaged, doubtful, short of memory or threads: inflate on one thread
    write_failed,  // the sink refused a piece
    cancelled,
};

// Sizes, all bounded; tests make them small to cross every seam.
struct ParallelShape {
    std::size_t part_output = 2 << 20;  // the most one inflation of a part may produce
    std::size_t slice = 0;              // compressed bytes per part; 0: from the entry's sizes
    std::size_t input_piece = 256 << 10;
    unsigned parts_held = 10;           // parts in memory at once, each twice part_output
    std::size_t* parts_joined = nullptr;  // when set, counts the parts taken from helpers
};

// `read` gives `size` bytes at `offset` of the stream; it is called from several threads at
// once. `sink` takes the inflated bytes in order, on the calling thread only. The outcome,
// when not undecided, is what zlib's uncompress gives into `room` bytes.
ParallelStatus inflate_in_parallel(std::uint64_t source_length, std::uint64_t room, unsigned helpers,
                                   const std::function<bool(std::uint64_t offset, unsigned char* buffer,
                                                            std::size_t size)>& read,
                                   const std::function<bool(const unsigned char* data, std::size_t size)>& sink,
                                   const std::atomic<bool>* cancelled = nullptr,
                                   const ParallelShape& shape = ParallelShape());
