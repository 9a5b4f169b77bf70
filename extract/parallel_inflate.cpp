// parallel_inflate.cpp - the join of a parallel inflation, on the calling thread: the stream
// inflated in order with the true window up to the next part's start, the helpers' parts taken
// where they begin exactly there, their bytes written in order, the check value compared at
// the end.
#include "parallel_inflate.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "made_up_window.h"
#include "parallel_job.h"

namespace parallel {

Job::Job(std::uint64_t length, std::uint64_t room, const Read& read, const Sink& sink,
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

Job::~Job() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
        for (unsigned i = 0; i < held_; ++i) slots_[i].abandoned = true;
    }
    work_.notify_all();
    // Every helper started runs, if only to see the job end: each is given back.
    if (helper_tasks_) helper_tasks_->wait_running(0);
    if (held_ > 0) parts_in_use.fetch_sub(held_bytes(), std::memory_order_relaxed);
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
    if (!resolve(p.output[0].get() + length - tail, p.output[1].get() + length - tail, tail, p.window,
                 p.window_length, last))
        return ParallelStatus::undecided;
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

}  // namespace parallel

ParallelStatus inflate_in_parallel(std::uint64_t source_length, std::uint64_t room, HelperOffer& offer,
                                   unsigned most_helpers, const parallel::Read& read, const parallel::Sink& sink,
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
        parallel::Job job(source_length, room, read, sink, cancelled, shape, slice, offer, most_helpers);
        return job.run();
    } catch (const std::bad_alloc&) {
        return ParallelStatus::undecided;
    }
}
