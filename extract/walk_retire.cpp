// walk_retire.cpp - retiring entries in table order: each takes its turn where its route asks
// for one, its outcome is told, and what came after a fatal one, or before a rewind, is undone.
#include <new>
#include <string>
#include <vector>

#include "walk_internal.h"

namespace walk_internal {

// Retires the entries in front that are done, and, while the queue is full, the first one
// whether it is done or not.
Flow Walk::retire_ready() {
    while (!queued_.empty()) {
        Entry& front = *queued_.front();
        // A batch still open is handed over once the queue is full.
        const bool open = front.batch && front.batch == open_batch_;
        if (units_ < limit_ && (open || !pool_.done(front.unit()))) break;
        if (Flow flow = retire_front(); flow != Flow::go_on) return flow;
    }
    return Flow::go_on;
}

Flow Walk::retire_all() {
    while (!queued_.empty()) {
        if (Flow flow = retire_front(); flow != Flow::go_on) return flow;
    }
    return Flow::go_on;
}

// Waits for the front entry's unit, takes the entry's turn where its route asks for one, and
// tells its outcome; a fatal one undoes every entry after it.
Flow Walk::retire_front() {
    std::unique_ptr<Entry> entry = std::move(queued_.front());
    queued_.pop_front();
    unclaim(*entry);
    // Nothing runs while the walk waits: the open batch is handed over first.
    if (open_batch_ && (entry->batch == open_batch_ || !pool_.done(entry->unit()))) hand_over_batch();
    pool_.wait(entry->unit());
    if (!entry->batch || entry->batch->tasks.back() == &entry->task) --units_;
    settle_place(*entry);
    Flow after = Flow::go_on;
    switch (entry->task.route) {
        case Route::write:
        case Route::write_alone:
        case Route::create:
            break;
        case Route::wait_for_turn:
            // An earlier entry removed a file since this one was decided.
            after = take_turn(*entry, removals_ != entry->task.removals_seen);
            break;
        case Route::create_failed:
            // Another worker's creation may be what stood in its way.
            after = take_turn(*entry, true);
            break;
        case Route::run_again:
            after = run_alone(*entry);
            break;
    }
    if (entry->decision.writes()) conclude(*entry);
    const EntryOutcome& outcome = entry->decision.outcome;
    const bool told = tell(*entry, after);
    if (loses_entry(outcome)) result_.status = exit_entries_lost;
    if (told && !is_fatal(outcome.verdict)) return after;
    result_.status = exit_fatal;
    undo_queued();
    return Flow::fatal;
}

// Every earlier entry has retired: the output a worker created takes its place among the
// outputs. Where it created none, the place goes.
void Walk::settle_place(Entry& entry) {
    if (!entry.placed) return;
    entry.placed = false;
    const WriteTask& task = entry.task;
    auto place = outputs_.extract(place_of(entry.decision.outcome.index));
    if (!task.created || !task.identity) return;
    place.key() = *task.identity;
    // The size the map had, with the place held: no memory is needed.
    auto inserted = outputs_.insert(std::move(place));
    if (!inserted.inserted) inserted.position->second = task.record;
}

// The turn of an entry whose output existed when it was decided, or whose creation failed on
// a worker: every earlier entry has retired. Its output is opened now (the open sets its route
// afresh) and written from its spill, or else directly.
Flow Walk::take_turn(Entry& entry, bool later_may_be_in_the_way) {
    Flow flow = Flow::go_on;
    // A later entry may have created afresh what this one is to open. The later ones are
    // undone, so that it is opened as one at a time opens it, and the walk goes on after it.
    if (later_may_be_in_the_way && !queued_.empty()) flow = rewind_after(entry);
    if (open_at_turn(entry, flow) && entry.decision.writes()) {
        write_at_turn(entry.task);
    } else {
        entry.task.spill.reset();
    }
    return entry.task.route == Route::run_again ? run_alone(entry) : flow;
}

// Opens the output at the entry's turn; false when memory ran out even with the later entries
// undone and the workers gone, as when deciding: the entry then ends the run.
bool Walk::open_at_turn(Entry& entry, Flow& flow) {
    WriteTask& task = entry.task;
    EntryOutcome& outcome = entry.decision.outcome;
    for (bool alone = false;; alone = true) {
        try {
            open_after_earlier(entry);
            return true;
        } catch (const std::bad_alloc&) {
            if (task.out != platform::invalid_file) platform::close_file(task.out);
            task.out = platform::invalid_file;
            if (task.created) remove_output(entry);
            task.created = false;
            outcome.verdict = EntryVerdict::written;
            outcome.replaced = false;
            if (alone || pool_.workers() == 0) {
                outcome.renamed = false;
                task.out_of_memory = true;
                return false;
            }
            if (!queued_.empty()) flow = rewind_after(entry);
            pool_.shrink(0);
        }
    }
}

// The bytes made ahead are copied in; without them, the entry is written here and now.
void Walk::write_at_turn(WriteTask& task) {
    if (task.spilled && task.spill->copy_into(task.out)) {
        task.result = task.spill->result();
        task.spill.reset();
        const bool closed = platform::close_file(task.out) == 0;
        task.out = platform::invalid_file;
        if (!closed) task.result = {OutputStatus::write_failed, platform::last_error()};
        return;
    }
    task.spill.reset();
    if (!platform::truncate_file(task.out)) {
        task.result = {OutputStatus::write_failed, platform::last_error()};
        platform::close_file(task.out);
        task.out = platform::invalid_file;
        return;
    }
    pool_.run_here(task);
}

// The write's result becomes the entry's verdict.
void Walk::conclude(Entry& entry) {
    const WriteTask& task = entry.task;
    EntryOutcome& outcome = entry.decision.outcome;
    if (task.out_of_memory) {
        outcome.verdict = EntryVerdict::stopped;
        result_.failure = RunFailure::out_of_memory;
        return;
    }
    outcome.error = task.result.error;
    switch (task.result.status) {
        case OutputStatus::written:
            if (task.result.stored_after_failed_inflation) outcome.verdict = EntryVerdict::written_as_stored;
            break;
        case OutputStatus::read_failed:
            outcome.verdict = EntryVerdict::read_failed;
            // Only a file this entry created goes; one that was there before stays, empty.
            if (task.created) remove_output(entry);
            break;
        case OutputStatus::write_failed:
            outcome.verdict = EntryVerdict::write_failed;
            break;
        case OutputStatus::cancelled:  // only entries after a fatal one are cancelled
            outcome.verdict = EntryVerdict::stopped;
            break;
    }
}

// False when the caller had no memory to take it, even with the workers gone: the run ends
// there. With workers, the later entries are undone and decided again after this one.
bool Walk::tell(const Entry& entry, Flow& after) {
    if (!options_.told) return true;
    const EntryOutcome& outcome = entry.decision.outcome;
    try {
        options_.told(outcome);
        return true;
    } catch (const std::bad_alloc&) {
    }
    if (pool_.workers() > 0) {
        after = rewind_after(entry);
        pool_.shrink(0);
        try {
            options_.told(outcome);
            return true;
        } catch (const std::bad_alloc&) {
        }
    }
    result_.failure = RunFailure::out_of_memory;
    return false;
}

// The front entry failed for want of memory or disk space while others were in flight. Every
// earlier entry has retired; every later one is undone, so that the entry is written again
// as the one-at-a-time run writes it, and the walk goes on after it.
Flow Walk::run_alone(Entry& entry) {
    WriteTask& task = entry.task;
    const Flow flow = rewind_after(entry);
    // The workers' memory is what one entry alone may need.
    if (task.out_of_memory) pool_.shrink(0);
    task.route = Route::write_alone;
    task.out_of_memory = false;
    task.result = OutputResult{};
    if (!platform::truncate_file(task.out)) {
        task.result = {OutputStatus::write_failed, platform::last_error()};
        platform::close_file(task.out);
        task.out = platform::invalid_file;
    } else {
        pool_.run_here(task);
    }
    return flow;
}

// After a fatal error, or before an entry is written again alone: the queued entries all come
// after it, and nothing of them may remain.
void Walk::undo_queued() {
    cancelled_ = true;
    open_batch_.reset();  // never handed over: none of it runs
    for (const std::unique_ptr<Entry>& entry : queued_) pool_.wait(entry->unit());
    for (auto entry = queued_.rbegin(); entry != queued_.rend(); ++entry) {
        Entry& e = **entry;
        if (e.placed) outputs_.erase(place_of(e.decision.outcome.index));
        if (e.decision.writes() && e.task.created) {
            if (e.task.out != platform::invalid_file) platform::close_file(e.task.out);  // it was to run again
            e.task.out = platform::invalid_file;
            remove_output(e);
        }
        remove_directories(e.task.directories);
    }
    claims_.clear();
    queued_.clear();
    units_ = 0;
    directories_.forget();
}

void Walk::discard(Entry& entry) {
    WriteTask& task = entry.task;
    if (entry.placed) outputs_.erase(place_of(entry.decision.outcome.index));
    if (task.out != platform::invalid_file) platform::close_file(task.out);
    task.out = platform::invalid_file;
    if (task.created) {
        output_.remove_file(entry.decision.native);
        if (task.identity) outputs_.erase(*task.identity);
    }
    remove_directories(task.directories);
    // The cache still counts them as made.
    if (!task.directories.empty()) directories_.forget();
}

void Walk::remove_output(Entry& entry) {
    output_.remove_file(entry.decision.native);
    if (entry.task.identity) outputs_.erase(*entry.task.identity);
    removed_any_ = true;
    ++removals_;
}

void Walk::remove_directories(const std::vector<std::string>& directories) {
    for (auto directory = directories.rbegin(); directory != directories.rend(); ++directory)
        output_.remove_directory(*directory);
}

}  // namespace walk_internal
