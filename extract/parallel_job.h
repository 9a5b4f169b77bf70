// parallel_job.h - one parallel inflation: what its join, on the calling thread, and its
// helpers share.
//
// Part k is the compressed bytes from k * slice on. Its start is the first bit there where a
// block header passes plausible_block_start and zlib inflates that block; a helper inflates
// from it until the first block boundary at or past the next part's start, twice, with each
// made-up window (made_up_window.h). Part 0 and anything a part cannot bridge are inflated in
// order, with the true window, on the calling thread. The join (parallel_inflate.cpp) takes a
// part's bytes only where it begins exactly where the stream has got to; the helpers
// (parallel_parts.cpp) find the starts, inflate the parts and resolve their bytes.
#pragma once

#include <zlib.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "parallel_decoder.h"
#include "parallel_inflate.h"
#include "task_pool.h"

namespace parallel {

// Blocks of codes of their own hold at most some 40 KiB of compressed bytes as zlib and
// libdeflate make them, so a part with none in its first scan_limit bytes lies among stored
// blocks or fixed codes; after barren_limit such bytes the search stops.
constexpr std::uint64_t scan_limit = 128 << 10;
constexpr std::uint64_t barren_limit = 1 << 20;
// The parts in memory of every entry inflated in parallel at once.
constexpr std::size_t parts_budget = 32 << 20;
extern std::atomic<std::size_t> parts_in_use;

// What one thread needs to look for part starts and to inflate parts.
struct Worker {
    static constexpr std::size_t scan_window = 64 << 10;
    static constexpr std::size_t header_reach = 320;  // the longest dynamic block header, rounded up
    static constexpr std::size_t trial_output = 64 << 10;

    Worker(const Read& read, std::uint64_t length, std::size_t piece, const std::atomic<bool>* cancelled)
        : decoder(read, length, piece, cancelled),
          scan(pages(scan_window + header_reach + 16)),
          trial(pages(trial_output)) {}
    Decoder decoder;
    Pages scan;
    Pages trial;
    bool helping = false;  // a helper works with it; guarded by the job's mutex
};

struct Boundary {
    std::mutex mutex;
    bool known = false;
    bool found = false;
    std::uint64_t bit = 0;
};

struct PassResult {
    Step step;
    std::uint64_t start = 0;
    std::uint64_t target = no_limit;
    std::size_t target_part = 0;
    bool has_start = false;
};

inline bool operator==(const PassResult& a, const PassResult& b) {
    return a.step == b.step && a.start == b.start && a.target == b.target && a.target_part == b.target_part &&
           a.has_start == b.has_start;
}

struct Part {
    Pages output[2];
    PassResult result[2];
    std::atomic<bool> abandoned{false};
    // Guarded by the job's mutex.
    bool taken[2] = {false, false};
    bool decoded[2] = {false, false};
    bool joined = false;  // its bytes are next in order, waiting to be finished and written
    bool finished = false;
    // Set when joined: the true bytes before it, of which the last window_length are known.
    unsigned char window[window_size];
    std::size_t window_length = 0;
    std::size_t length = 0;
    // Set when finished.
    bool resolved = false;
    uLong adler = 1;
};

class Job {
public:
    Job(std::uint64_t length, std::uint64_t room, const Read& read, const Sink& sink,
        const std::atomic<bool>* cancelled, const ParallelShape& shape, std::size_t slice, HelperOffer& offer,
        unsigned most_helpers);
    ~Job();

    ParallelStatus run();

private:
    Part& slot(std::size_t part) { return slots_[part % held_]; }
    bool cancelled() const { return cancelled_ && cancelled_->load(std::memory_order_relaxed); }
    std::size_t held_bytes() const { return std::size_t{held_} * 2 * shape_.part_output; }

    // Helpers joining part-way, and leaving.
    void ask_for_helpers();
    bool hold_parts();
    unsigned start_helpers(unsigned count);
    Worker& idle_worker();
    unsigned helpers_at_work();

    bool find_start(std::size_t part, Worker& worker, std::uint64_t& bit);
    bool confirm(std::uint64_t bit, Worker& worker);
    void help(Worker& worker);
    void decode(std::size_t part, unsigned pass, Worker& worker);
    void finish(std::size_t part);

    // The join, on the calling thread.
    ParallelStatus emit(const unsigned char* data, std::size_t size);
    void take_into_window(const unsigned char* data, std::size_t size);
    ParallelStatus join(std::size_t part, const PassResult& result);
    ParallelStatus write_front();
    ParallelStatus write_all_joined();
    void release_done();
    ParallelStatus check_trailer(std::uint64_t boundary);
    std::size_t next_start(std::uint64_t& target);
    bool wait_for(std::size_t part, ParallelStatus& status);
    std::optional<ParallelStatus> step_in_order();
    std::optional<ParallelStatus> step_joined();

    const std::uint64_t length_, room_;
    const Read& read_;
    const Sink& sink_;
    const std::atomic<bool>* cancelled_;
    const ParallelShape shape_;
    const std::size_t slice_;
    const std::size_t parts_;
    HelperOffer& offer_;
    const unsigned most_helpers_;
    // Made when helpers first join, and kept to the end.
    unsigned held_ = 0;
    std::unique_ptr<Boundary[]> boundaries_;
    std::unique_ptr<Part[]> slots_;
    std::unique_ptr<Worker> own_;
    std::vector<std::unique_ptr<Worker>> workers_;  // the helpers', kept for the helpers that join later
    Decoder in_order_;
    Pages in_order_output_;

    std::mutex mutex_;
    std::condition_variable work_;  // helpers wait here
    std::condition_variable done_;  // the join waits here
    bool stopping_ = false;
    bool dismissed_ = false;     // the search gave up: helpers are of no more use
    unsigned helpers_ = 0;       // helper threads at work, each lent by the offer
    std::size_t next_task_ = 2;  // pass (task % 2) of part (task / 2); part 0 is inflated in order
    std::size_t lowest_held_ = 1;
    std::deque<std::size_t> to_finish_;
    // The helpers are tasks of the offer's pool, or of one of the job's own.
    std::unique_ptr<TaskPool> own_threads_;
    std::unique_ptr<TaskPool::Tasks> helper_tasks_;

    // The join's own.
    unsigned char window_[window_size] = {};
    std::uint64_t total_ = 0;
    uLong adler_ = 1;
    std::size_t next_part_ = 1;  // parts below it are joined or passed over
    std::uint64_t position_ = 0;  // the bit the stream has been joined up to
    bool in_order_now_ = true;    // inflating in order, rather than joining a helper's part
    bool searching_ = false;      // in order, up to the next part's start: helpers are at work
    bool short_of_memory_ = false;
    std::uint64_t barren_ = 0;   // compressed bytes of parts passed over without a start
    bool given_up_ = false;
    std::deque<std::size_t> joined_;
};

}  // namespace parallel
