// parallel_parts.cpp - the helpers of a parallel inflation: they join part-way, as the offer
// lends them, find the parts' starts, inflate each part twice and resolve its bytes once the
// join has the true window before it, and leave when the offer wants them back.
#include "parallel_job.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <new>

#include "block_start.h"
#include "made_up_window.h"

namespace parallel {

std::atomic<std::size_t> parts_in_use{0};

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

// Starts up to `count` helpers, each a task of the pool on a thread free now (one the pool
// cannot give is done without); returns how many run.
unsigned Job::start_helpers(unsigned count) {
    unsigned started = 0;
    try {
        if (!helper_tasks_) {
            TaskPool* pool = offer_.threads();
            if (!pool) pool = (own_threads_ = std::make_unique<TaskPool>(most_helpers_)).get();
            helper_tasks_ = std::make_unique<TaskPool::Tasks>(*pool);
        }
        for (; started < count; ++started) {
            Worker& worker = idle_worker();
            {
                std::lock_guard<std::mutex> lock(mutex_);
                ++helpers_;
                worker.helping = true;
            }
            if (!helper_tasks_->start([this, &worker] { help(worker); })) {
                std::lock_guard<std::mutex> lock(mutex_);
                --helpers_;
                worker.helping = false;
                break;
            }
        }
    } catch (const std::bad_alloc&) {
        short_of_memory_ = true;
    }
    return started;
}

// The buffers of a helper that left, or new ones. Throws std::bad_alloc.
Worker& Job::idle_worker() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (const std::unique_ptr<Worker>& worker : workers_)
            if (!worker->helping) return *worker;
    }
    workers_.push_back(std::make_unique<Worker>(read_, length_, shape_.input_piece, cancelled_));
    return *workers_.back();
}

unsigned Job::helpers_at_work() {
    std::lock_guard<std::mutex> lock(mutex_);
    return helpers_;
}

bool Job::confirm(std::uint64_t bit, Worker& worker) {
    if (!worker.decoder.begin_at(bit, made_up_window(0), window_size)) return false;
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
    worker.helping = false;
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
    if (!worker.decoder.begin_at(r.start, made_up_window(pass), window_size)) {
        r.step.stop = Stop::out_of_memory;
        return;
    }
    r.step = worker.decoder.step(p.output[pass].get(), shape_.part_output, r.target, &p.abandoned);
}

// Puts the true bytes in place of the copies from the window, and checks them.
void Job::finish(std::size_t part) {
    Part& p = slot(part);
    unsigned char* first = p.output[0].get();
    p.resolved = resolve(first, p.output[1].get(), p.length, p.window, p.window_length, first);
    if (p.resolved) p.adler = adler32(1, first, static_cast<uInt>(p.length));
}

}  // namespace parallel
