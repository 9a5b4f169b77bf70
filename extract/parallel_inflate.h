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

class TaskPool;

// Threads lent to one entry's inflation: the places of the workers that have nothing else to
// do. The entry asks again and again as it goes, so threads that come free later join it
// part-way.
class HelperOffer {
public:
    virtual ~HelperOffer() = default;
    // Threads the entry may run beside its own, at most `most`, and none when fewer than
    // `fewest` are free; each is given back afterwards. Never waits.
    virtual unsigned take(unsigned fewest, unsigned most) = 0;
    virtual void give_back(unsigned count) = 0;
    // True while work waits that only a lent thread could do: a helper then ends and is given
    // back before it begins anything more.
    virtual bool wanted_back() { return false; }
    // The pool whose threads are lent: each helper is a task of it, on a thread it has free
    // at that moment. nullptr: the entry's helpers run on a pool of their own.
    virtual TaskPool* threads() { return nullptr; }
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
    std::size_t in_order_output = 256 << 10;  // the most one step in order makes before the offer is asked again
    std::size_t* parts_joined = nullptr;  // when set, counts the parts taken from helpers
};

// `read` gives `size` bytes at `offset` of the stream; it is called from several threads at
// once. `sink` takes the inflated bytes in order, on the calling thread only. The stream is
// inflated in order on the calling thread while `offer` lends nothing; up to `most_helpers`
// threads it lends join part-way. The outcome, when not undecided, is what zlib's uncompress
// gives into `room` bytes.
ParallelStatus inflate_in_parallel(std::uint64_t source_length, std::uint64_t room, HelperOffer& offer,
                                   unsigned most_helpers,
                                   const std::function<bool(std::uint64_t offset, unsigned char* buffer,
                                                            std::size_t size)>& read,
                                   const std::function<bool(const unsigned char* data, std::size_t size)>& sink,
                                   const std::atomic<bool>* cancelled = nullptr,
                                   const ParallelShape& shape = ParallelShape());
