// parallel_inflate.cpp - a zlib stream inflated in parts on helper threads, joined in order.
//
// Part k is the compressed bytes from k * slice on. Its start is the first bit there where a
// block header passes plausible_block_start and zlib inflates that block; a helper inflates
// from it until the first block boundary at or past the next part's start. Part 0 and anything
// a part cannot bridge are inflated in order, with the true window, on the calling thread.
// zlib decides every bit: block boundaries are where inflate stops with Z_BLOCK.
#include "parallel_inflate.h"

#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <vector>

#include "block_start.h"
#include "entry.h"
#include "platform.h"
#include "pool.h"

namespace {

constexpr std::size_t window_size = 32 << 10;
constexpr std::uint64_t no_limit = ~std::uint64_t{0};
// Blocks of codes of their own hold at most some 40 KiB of compressed bytes as zlib and
// libdeflate make them, so a part with none in its first scan_limit bytes lies among stored
// blocks or fixed codes; after barren_limit such bytes the search stops.
constexpr std::uint64_t scan_limit = 128 << 10;
constexpr std::uint64_t barren_limit = 1 << 20;
// The parts in memory of every entry inflated in parallel at once.
constexpr std::size_t parts_budget = 32 << 20;
std::atomic<std::size_t> parts_in_use{0};

// A buffer in pages of its own, given back to the system when it goes: kept by the heap of
// the worker that made it, the parts of one large entry after another would pile up.
struct ReleasePages {
    std::size_t size;
    void operator()(unsigned char* block) const { platform::free_pages(block, size); }
};
using Pages = std::unique_ptr<unsigned char[], ReleasePages>;

Pages pages(std::size_t size) {
    auto* block = static_cast<unsigned char*>(platform::allocate_pages(size));
    if (!block) throw std::bad_alloc();
    return Pages(block, ReleasePages{size});
}

using Read = std::function<bool(std::uint64_t, unsigned char*, std::size_t)>;
using Sink = std::function<bool(const unsigned char*, std::size_t)>;

// Window byte j is low(j) in the first made-up window and low(j) + high(j) + 1 in the second:
// the two differ at every j, and together they name it.
struct MadeUpWindows {
    unsigned char window[2][window_size];
    MadeUpWindows() {
        for (std::size_t j = 0; j < window_size; ++j) {
            window[0][j] = static_cast<unsigned char>(j & 255);
            window[1][j] = static_cast<unsigned char>((j & 255) + (j >> 8) + 1);
        }
    }
};

const MadeUpWindows& made_up() {
    static const MadeUpWindows windows;
    return windows;
}

// The window byte that a byte coming out as `first` and `second` copies.
bool copied_from(unsigned char first, unsigned char second, std::size_t& index) {
    const unsigned high = static_cast<unsigned>(second - first - 1) & 255;
    if (high >= window_size / 256) return false;
    index = high << 8 | first;
    return true;
}

enum class Stop { reached, last_block, full, input_ended, damaged, read_failed, out_of_memory, cancelled };

struct Step {
    Stop stop = Stop::damaged;
    std::uint64_t boundary = 0;       // the bit of the last block boundary passed
    std::size_t boundary_output = 0;  // bytes produced up to it in this step
    std::size_t output = 0;           // bytes produced in this step
};

bool operator==(const Step& a, const Step& b) {
    return a.stop == b.stop && a.boundary == b.boundary && a.boundary_output == b.boundary_output &&
           a.output == b.output;
}

// One zlib inflater over the stream, started at its beginning or at a block boundary.
class Decoder {
public:
    Decoder(const Read& read, std::uint64_t length, std::size_t piece, const std::atomic<bool>* cancelled)
        : read_(read), length_(length), piece_(piece), cancelled_(cancelled), input_(pages(piece)) {}
    ~Decoder() {
        if (ready_) inflateEnd(&z_);
    }
    Decoder(const Decoder&) = delete;
    Decoder& operator=(const Decoder&) = delete;

    // From the zlib header on. False when zlib has no memory.
    bool begin_stream() {
        // The check value is computed and compared by the join, over every part alike.
        if (!reset(15) || inflateValidate(&z_, 0) != Z_OK) return false;
        wrapped_ = true;
        fed_ = 0;
        boundary_ = 0;
        return true;
    }

    // From the block starting at `bit`, with `window_length` bytes before it. False when zlib
    // has no memory or the first byte cannot be read.
    bool begin_at(std::uint64_t bit, const unsigned char* window, std::size_t window_length) {
        if (!reset(-15)) return false;
        wrapped_ = false;
        fed_ = bit / 8;
        boundary_ = bit;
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

    // Inflates into `room` bytes at `out` until a block boundary at or past `target`, the end
    // of the last block, a full output or a failure.
    Step step(unsigned char* out, std::size_t room, std::uint64_t target, const std::atomic<bool>* abandoned = nullptr) {
        Step s;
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

private:
    bool reset(int window_bits) {
        if (!ready_) {
            z_ = z_stream{};
            if (inflateInit2(&z_, window_bits) != Z_OK) return false;
            ready_ = true;
        } else if (inflateReset2(&z_, window_bits) != Z_OK) {
            return false;
        }
        z_.next_in = nullptr;
        z_.avail_in = 0;
        return true;
    }

    bool feed() {
        const std::size_t size = static_cast<std::size_t>(std::min<std::uint64_t>(piece_, length_ - fed_));
        if (!read_(fed_, input_.get(), size)) return false;
        z_.next_in = input_.get();
        z_.avail_in = static_cast<uInt>(size);
        fed_ += size;
        return true;
    }

    const Read& read_;
    const std::uint64_t length_;
    const std::size_t piece_;
    const std::atomic<bool>* cancelled_;
    Pages input_;
    z_stream z_{};
    bool ready_ = false;
    bool wrapped_ = false;
    std::uint64_t fed_ = 0;       // the stream offset after the last byte handed to zlib
    std::uint64_t boundary_ = 0;  // the last block boundary passed
};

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
    bool gone = false;  // a helper's thread that left early; guarded by the job's mutex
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

bool operator==(const PassResult& a, const PassResult& b) {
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
    // Set when joined: the true bytes before it, for finishing.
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
        unsigned most_helpers)
        : length_(length),
          room_(room),
          read_(read),
          sink_(sink),
          cancelled_(cancelled),
          shape_(shape),
          slice_(slice),
          parts_((length + slice - 1) / slice),
          offer_(offer),
          most_helpers_(most_helpers),
          in_order_(read, length, shape.input_piece, cancelled),
          in_order_output_(pages(std::min(shape.part_output, shape.in_order_output))) {}

    ~Job() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stopping_ = true;
            for (unsigned i = 0; i < held_; ++i) slots_[i].abandoned = true;
        }
        work_.notify_all();
        threads_.join();
        if (held_ > 0) parts_in_use.fetch_sub(held_bytes(), std::memory_order_relaxed);
    }

    ParallelStatus run();

private:
    Part& slot(std::size_t part) { return slots_[part % held_]; }
    bool cancelled() const { return cancelled_ && cancelled_->load(std::memory_order_relaxed); }
    std::size_t held_bytes() const { return std::size_t{held_} * 2 * shape_.part_output; }

    // Helpers joining part-way, and leaving.
    void ask_for_helpers();
    bool hold_parts();
    unsigned start_helpers(unsigned count);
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
    std::deque<std::unique_ptr<Worker>> workers_;  // workers_[i] is the thread threads_[i]'s, until it has gone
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
    ThreadGroup threads_;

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

// Takes what the offer lends now. The first helpers begin on the parts after the one the
// stream has got to; while none is at work the stream goes on in order without a search.
void Job::ask_for_helpers() {
    if (given_up_ || short_of_memory_) return;
    const unsigned at_work = helpers_at_work();
    if (at_work >= most_helpers_) return;
    // Two inflations of every part and the search for their starts cost some 2.3 times the
    // work of one: fewer than three helpers alone lose.
    const unsigned fewest = at_work == 0 ? 3 : 1;
    if (!searching_) {
        const std::size_t from = static_cast<std::size_t>(position_ / 8 / slice_) + 1;
        if (from + 1 >= parts_) return;
        if (held_ == 0 && parts_in_use.load(std::memory_order_relaxed) + 4 * shape_.part_output > parts_budget) return;
    }
    const unsigned lent = offer_.take(fewest, most_helpers_ - at_work);
    if (lent == 0) return;
    if (held_ == 0 && !hold_parts()) {
        offer_.give_back(lent);
        return;
    }
    const bool joining = !searching_;
    if (joining) {
        next_part_ = std::max(next_part_, static_cast<std::size_t>(position_ / 8 / slice_) + 1);
        release_done();
        searching_ = true;
    }
    const unsigned started = start_helpers(lent);
    if (started < lent) offer_.give_back(lent - started);
    if (joining && started == 0) searching_ = false;
}

// The slots for parts in memory, as many as the parts of every entry at once leave room for.
bool Job::hold_parts() {
    const std::size_t slot_bytes = 2 * shape_.part_output;
    unsigned wanted = std::max(2u, std::min(shape_.parts_held, most_helpers_ / 2 + 3));
    std::size_t in_use = parts_in_use.load(std::memory_order_relaxed);
    unsigned held;
    do {
        const std::size_t room = in_use < parts_budget ? parts_budget - in_use : 0;
        held = static_cast<unsigned>(std::min<std::size_t>(wanted, room / slot_bytes));
        if (held < 2) return false;
    } while (!parts_in_use.compare_exchange_weak(in_use, in_use + held * slot_bytes, std::memory_order_relaxed));
    try {
        boundaries_.reset(new Boundary[parts_]);
        slots_.reset(new Part[held]);
        for (unsigned i = 0; i < held; ++i)
            for (auto& output : slots_[i].output) output = pages(shape_.part_output);
        own_ = std::make_unique<Worker>(read_, length_, shape_.input_piece, cancelled_);
    } catch (const std::bad_alloc&) {
        slots_.reset();
        boundaries_.reset();
        parts_in_use.fetch_sub(held * slot_bytes, std::memory_order_relaxed);
        short_of_memory_ = true;
        return false;
    }
    held_ = held;
    return true;
}

// Starts up to `count` helper threads; returns how many run.
unsigned Job::start_helpers(unsigned count) {
    // The threads of helpers that left are ending: their stacks and buffers are given back.
    for (std::size_t i = 0; i < workers_.size(); ++i) {
        if (!workers_[i]) continue;
        bool gone;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            gone = workers_[i]->gone;
        }
        if (!gone) continue;
        threads_.join_one(i);
        workers_[i].reset();
    }
    unsigned started = 0;
    try {
        for (; started < count; ++started) {
            workers_.push_back(std::make_unique<Worker>(read_, length_, shape_.input_piece, cancelled_));
            Worker* worker = workers_.back().get();
            {
                std::lock_guard<std::mutex> lock(mutex_);
                ++helpers_;
            }
            const std::size_t before = threads_.size();
            if (threads_.start(1, [this, worker](std::size_t) { help(*worker); }) == before) {
                workers_.pop_back();
                std::lock_guard<std::mutex> lock(mutex_);
                --helpers_;
                break;
            }
        }
    } catch (const std::bad_alloc&) {
        short_of_memory_ = true;
    }
    return started;
}

unsigned Job::helpers_at_work() {
    std::lock_guard<std::mutex> lock(mutex_);
    return helpers_;
}

bool Job::confirm(std::uint64_t bit, Worker& worker) {
    if (!worker.decoder.begin_at(bit, made_up().window[0], window_size)) return false;
    const Step s = worker.decoder.step(worker.trial.get(), Worker::trial_output, bit + 1);
    return s.stop == Stop::reached || s.stop == Stop::full;
}

bool Job::find_start(std::size_t part, Worker& worker, std::uint64_t& bit) {
    Boundary& b = boundaries_[part];
    std::lock_guard<std::mutex> lock(b.mutex);
    if (!b.known) {
        const std::uint64_t begin = part * static_cast<std::uint64_t>(slice_);
        const std::uint64_t end = std::min<std::uint64_t>(begin + std::min<std::uint64_t>(slice_, scan_limit), length_);
        for (std::uint64_t from = begin; from < end && !b.found; from += Worker::scan_window) {
            const std::uint64_t to = std::min<std::uint64_t>(from + Worker::scan_window, end);
            const std::size_t size =
                static_cast<std::size_t>(std::min<std::uint64_t>(to + Worker::header_reach, length_) - from);
            if (!read_(from, worker.scan.get(), size)) break;
            std::memset(worker.scan.get() + size, 0, 16);
            const std::uint64_t end_bit = (to - from) * 8;
            for (std::uint64_t at = 0;; ++at) {
                at = next_plausible_block_start(worker.scan.get(), size, at, end_bit);
                if (at == end_bit) break;
                if (confirm(from * 8 + at, worker)) {
                    b.found = true;
                    b.bit = from * 8 + at;
                    break;
                }
            }
        }
        b.known = true;
    }
    bit = b.bit;
    return b.found;
}

// A helper's loop, until the job ends or the offer wants it back; either way it is given back.
void Job::help(Worker& worker) {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        const auto ready = [&] {
            return stopping_ || dismissed_ || !to_finish_.empty() ||
                   (next_task_ / 2 < parts_ && next_task_ / 2 < lowest_held_ + held_);
        };
        // Waiting for a slot, it still looks now and then whether it is wanted back.
        const bool has_work = work_.wait_for(lock, std::chrono::milliseconds(2), ready);
        if (stopping_ || dismissed_ || offer_.wanted_back()) break;
        if (!has_work) continue;
        if (!to_finish_.empty()) {
            const std::size_t part = to_finish_.front();
            to_finish_.pop_front();
            lock.unlock();
            finish(part);
            lock.lock();
            slot(part).finished = true;
        } else {
            const std::size_t part = next_task_ / 2;
            const unsigned pass = next_task_ % 2;
            ++next_task_;
            slot(part).taken[pass] = true;
            lock.unlock();
            decode(part, pass, worker);
            lock.lock();
            slot(part).decoded[pass] = true;
        }
        done_.notify_all();
    }
    --helpers_;
    worker.gone = true;
    lock.unlock();
    done_.notify_all();
    offer_.give_back(1);
}

void Job::decode(std::size_t part, unsigned pass, Worker& worker) {
    Part& p = slot(part);
    PassResult& r = p.result[pass];
    r = PassResult();
    r.has_start = find_start(part, worker, r.start);
    if (!r.has_start) return;
    // A start further on than two parts lies beyond what one part may produce, at the
    // entry's own ratio.
    r.target_part = parts_;
    for (std::size_t later = part + 1; later < parts_ && later <= part + 2; ++later) {
        std::uint64_t bit;
        if (find_start(later, worker, bit)) {
            r.target = bit;
            r.target_part = later;
            break;
        }
    }
    if (!worker.decoder.begin_at(r.start, made_up().window[pass], window_size)) {
        r.step.stop = Stop::out_of_memory;
        return;
    }
    r.step = worker.decoder.step(p.output[pass].get(), shape_.part_output, r.target, &p.abandoned);
}

// Puts the true bytes in place of the copies from the window, and checks them.
void Job::finish(std::size_t part) {
    Part& p = slot(part);
    unsigned char* first = p.output[0].get();
    const unsigned char* second = p.output[1].get();
    const std::size_t before = window_size - p.window_length;  // made-up bytes with nothing true behind them
    bool resolved = true;
    for (std::size_t i = 0; i < p.length; ++i) {
        // Most bytes owe nothing to the window: pass over them eight at a time.
        for (std::uint64_t a, b; i + 8 <= p.length; i += 8) {
            std::memcpy(&a, first + i, 8);
            std::memcpy(&b, second + i, 8);
            if (a != b) break;
        }
        if (i == p.length) break;
        if (first[i] == second[i]) continue;
        std::size_t index;
        if (!copied_from(first[i], second[i], index) || index < before) {
            resolved = false;
            break;
        }
        first[i] = p.window[index];
    }
    p.resolved = resolved;
    if (resolved) p.adler = adler32(1, first, static_cast<uInt>(p.length));
}

void Job::take_into_window(const unsigned char* data, std::size_t size) {
    if (size >= window_size) {
        std::memcpy(window_, data + size - window_size, window_size);
    } else {
        std::memmove(window_, window_ + size, window_size - size);
        std::memcpy(window_ + window_size - size, data, size);
    }
}

ParallelStatus Job::emit(const unsigned char* data, std::size_t size) {
    if (size == 0) return ParallelStatus::inflated;
    if (size > room_ - total_) return ParallelStatus::undecided;  // uncompress runs out of room
    if (!sink_(data, size)) return ParallelStatus::write_failed;
    adler_ = adler32(adler_, data, static_cast<uInt>(size));
    take_into_window(data, size);
    total_ += size;
    return ParallelStatus::inflated;
}

// Takes a part's bytes as the next ones: the window after them is worked out now, the rest by
// a helper.
ParallelStatus Job::join(std::size_t part, const PassResult& result) {
    Part& p = slot(part);
    const std::size_t length = result.step.boundary_output;
    if (length == 0) return ParallelStatus::inflated;
    if (length > room_ - total_) return ParallelStatus::undecided;
    p.window_length = static_cast<std::size_t>(std::min<std::uint64_t>(total_, window_size));
    std::memcpy(p.window, window_, window_size);
    p.length = length;

    const std::size_t tail = std::min(length, window_size);
    unsigned char last[window_size];
    const unsigned char* first = p.output[0].get() + length - tail;
    const unsigned char* second = p.output[1].get() + length - tail;
    const std::size_t before = window_size - p.window_length;
    for (std::size_t i = 0; i < tail; ++i) {
        std::size_t index;
        if (first[i] == second[i]) {
            last[i] = first[i];
        } else if (copied_from(first[i], second[i], index) && index >= before) {
            last[i] = p.window[index];
        } else {
            return ParallelStatus::undecided;
        }
    }
    take_into_window(last, tail);
    total_ += length;
    if (shape_.parts_joined) ++*shape_.parts_joined;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        p.joined = true;
        to_finish_.push_back(part);
    }
    work_.notify_one();
    joined_.push_back(part);
    return ParallelStatus::inflated;
}

ParallelStatus Job::write_front() {
    const std::size_t part = joined_.front();
    Part& p = slot(part);
    {
        std::unique_lock<std::mutex> lock(mutex_);
        while (!p.finished) {
            // Not begun by a helper (all may be busy, or gone): finished here.
            if (!to_finish_.empty() && to_finish_.front() == part) {
                to_finish_.pop_front();
                lock.unlock();
                finish(part);
                lock.lock();
                p.finished = true;
            } else {
                done_.wait(lock);
            }
        }
    }
    if (!p.resolved) return ParallelStatus::undecided;
    if (!sink_(p.output[0].get(), p.length)) return ParallelStatus::write_failed;
    adler_ = adler32_combine(adler_, p.adler, static_cast<z_off_t>(p.length));
    joined_.pop_front();
    {
        std::lock_guard<std::mutex> lock(mutex_);
        p.joined = false;
    }
    release_done();
    return ParallelStatus::inflated;
}

ParallelStatus Job::write_all_joined() {
    while (!joined_.empty()) {
        const ParallelStatus status = write_front();
        if (status != ParallelStatus::inflated) return status;
    }
    return ParallelStatus::inflated;
}

// Frees the slots of the parts below next_part_ that are written or passed over, lowest first.
void Job::release_done() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (lowest_held_ < next_part_) {
        const std::size_t part = lowest_held_;
        Part& p = slot(part);
        if (p.joined) break;
        p.abandoned = true;
        if (next_task_ < 2 * part + 2) next_task_ = 2 * part + 2;  // passes not begun never begin
        done_.wait(lock, [&] { return p.decoded[0] == p.taken[0] && p.decoded[1] == p.taken[1]; });
        p.taken[0] = p.taken[1] = p.decoded[0] = p.decoded[1] = false;
        p.finished = false;
        p.abandoned = false;
        ++lowest_held_;
    }
    lock.unlock();
    work_.notify_all();
}

ParallelStatus Job::check_trailer(std::uint64_t boundary) {
    const std::uint64_t at = (boundary + 7) / 8;
    unsigned char check[4];
    if (length_ < 4 || at > length_ - 4 || !read_(at, check, 4)) return ParallelStatus::undecided;
    const uLong expected = static_cast<uLong>(check[0]) << 24 | static_cast<uLong>(check[1]) << 16 |
                           static_cast<uLong>(check[2]) << 8 | check[3];
    return expected == adler_ ? ParallelStatus::inflated : ParallelStatus::undecided;
}

ParallelStatus Job::run() {
    if (!in_order_.begin_stream()) return ParallelStatus::undecided;
    for (;;) {
        if (cancelled()) return ParallelStatus::cancelled;
        ask_for_helpers();
        const std::optional<ParallelStatus> outcome = in_order_now_ ? step_in_order() : step_joined();
        if (outcome) return *outcome;
    }
}

// The first later part whose start is still ahead of where the stream has got to, with that
// start in `target`; parts_ and no_limit when none is left. A long stretch without starts
// (stored blocks, fixed codes) is not worth the search any more: the rest is inflated in
// order, and the helpers are given back.
std::size_t Job::next_start(std::uint64_t& target) {
    target = no_limit;
    std::size_t part = next_part_;
    for (; !given_up_ && part < parts_; ++part) {
        std::uint64_t bit;
        const bool found = find_start(part, *own_, bit);
        if (found && bit >= position_) {
            target = bit;
            barren_ = 0;
            break;
        }
        if (!found) barren_ += slice_;
        if (barren_ >= std::max<std::uint64_t>(barren_limit, std::uint64_t{held_} * slice_)) given_up_ = true;
    }
    if (given_up_) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            dismissed_ = true;
        }
        work_.notify_all();
        searching_ = false;
    }
    return given_up_ ? parts_ : part;
}

// Inflates with the true window, on this thread, up to the next part's start, or a piece at a
// time while no helper is at work; nothing while the run goes on, else its outcome.
std::optional<ParallelStatus> Job::step_in_order() {
    if (ParallelStatus status = write_all_joined(); status != ParallelStatus::inflated) return status;
    std::uint64_t target = no_limit;
    std::size_t target_part = parts_;
    if (searching_) {
        target_part = next_start(target);
        next_part_ = target_part;
        release_done();
    }
    const std::size_t room = std::min(shape_.part_output, shape_.in_order_output);
    const Step s = in_order_.step(in_order_output_.get(), room, target);
    if (ParallelStatus status = emit(in_order_output_.get(), s.output); status != ParallelStatus::inflated)
        return status;
    position_ = s.boundary;
    switch (s.stop) {
        case Stop::reached:
            if (s.boundary == target) {
                in_order_now_ = false;
            } else {
                next_part_ = target_part + 1;  // its start was no block's
            }
            return std::nullopt;
        case Stop::full:
            return std::nullopt;
        case Stop::last_block:
            return check_trailer(s.boundary);
        case Stop::cancelled:
            return ParallelStatus::cancelled;
        default:
            return ParallelStatus::undecided;
    }
}

// Writes joined parts until both passes of `part` are in, and a slot is free for the parts
// after it: true. False when a pass is not begun and no helper is left to begin it, or when
// writing failed (`status` then says how).
bool Job::wait_for(std::size_t part, ParallelStatus& status) {
    Part& p = slot(part);
    status = ParallelStatus::inflated;
    // Every part below this one is written or joined; the joined ones may hold every slot.
    while (part >= lowest_held_ + held_ - 1 && !joined_.empty()) {
        status = write_front();
        if (status != ParallelStatus::inflated) return false;
    }
    for (;;) {
        {
            std::unique_lock<std::mutex> lock(mutex_);
            if (p.decoded[0] && p.decoded[1]) return true;
            if (helpers_ == 0 && !(p.taken[0] && p.taken[1]) && next_task_ <= 2 * part + 1) return false;
            if (joined_.empty() || (!slot(joined_.front()).finished && to_finish_.empty())) {
                done_.wait(lock);
                continue;
            }
        }
        status = write_front();
        if (status != ParallelStatus::inflated) return false;
    }
}

// Joins the next part, inflated by the helpers, where it begins exactly where the stream has
// got to; nothing while the run goes on, else its outcome.
std::optional<ParallelStatus> Job::step_joined() {
    const std::size_t part = next_part_;
    ParallelStatus waited;
    if (!wait_for(part, waited)) {
        if (waited != ParallelStatus::inflated) return waited;
        // The helpers left before this part was begun: on in order from here.
        searching_ = false;
        in_order_now_ = true;
        const std::size_t known = static_cast<std::size_t>(std::min<std::uint64_t>(total_, window_size));
        if (!in_order_.begin_at(position_, window_ + window_size - known, known)) return ParallelStatus::undecided;
        return std::nullopt;
    }
    const Part& p = slot(part);
    const PassResult result = p.result[0];
    if (!(result == p.result[1]) || !result.has_start || result.start != position_) return ParallelStatus::undecided;
    switch (result.step.stop) {
        case Stop::reached:
        case Stop::last_block:
        case Stop::full:
            break;
        case Stop::cancelled:
            return cancelled() ? ParallelStatus::cancelled : ParallelStatus::undecided;
        default:
            return ParallelStatus::undecided;  // the stream fails here in order too
    }
    if (ParallelStatus status = join(part, result); status != ParallelStatus::inflated) return status;
    position_ = result.step.boundary;
    if (result.step.stop == Stop::last_block) {
        next_part_ = parts_;
        if (ParallelStatus written = write_all_joined(); written != ParallelStatus::inflated) return written;
        return check_trailer(position_);
    }
    if (result.step.stop == Stop::reached && position_ == result.target) {
        next_part_ = result.target_part;
    } else {
        next_part_ = part + 1;
        in_order_now_ = true;
        const std::size_t known = static_cast<std::size_t>(std::min<std::uint64_t>(total_, window_size));
        if (!in_order_.begin_at(position_, window_ + window_size - known, known)) return ParallelStatus::undecided;
    }
    release_done();
    while (!joined_.empty() && joined_.size() >= held_ - 1) {
        if (ParallelStatus written = write_front(); written != ParallelStatus::inflated) return written;
    }
    return std::nullopt;
}

}  // namespace

ParallelStatus inflate_in_parallel(std::uint64_t source_length, std::uint64_t room, HelperOffer& offer,
                                   unsigned most_helpers, const Read& read, const Sink& sink,
                                   const std::atomic<bool>* cancelled, const ParallelShape& shape) {
    if (most_helpers == 0 || room == 0 || source_length < 2 || shape.part_output == 0 || shape.input_piece < 2 ||
        shape.in_order_output == 0)
        return ParallelStatus::undecided;
    // A stream that barely shrank is mostly stored blocks, copied faster than parts are found.
    if (room < source_length + source_length / 32) return ParallelStatus::undecided;
    std::size_t slice = shape.slice;
    if (slice == 0) {
        // Parts expected to produce half of what they may, at the entry's own ratio.
        const double share = static_cast<double>(shape.part_output / 2) * static_cast<double>(source_length) /
                             static_cast<double>(room);
        slice = static_cast<std::size_t>(std::max(64.0 * 1024, std::min(share, static_cast<double>(shape.part_output / 2))));
    }
    if (source_length / slice < 2) return ParallelStatus::undecided;
    try {
        Job job(source_length, room, read, sink, cancelled, shape, slice, offer, most_helpers);
        return job.run();
    } catch (const std::bad_alloc&) {
        return ParallelStatus::undecided;
    }
}
