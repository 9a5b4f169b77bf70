// walk_queue.cpp - handing entries over to the pool, alone or in batches, and what a worker
// does with one.
#include <memory>
#include <new>
#include <string>

#include "walk_internal.h"

namespace walk_internal {

void WriteTask::run(EntryWriter& writer) {
    switch (route) {
        case Route::write:
        case Route::write_alone:
            write(writer);
            return;
        case Route::create:
            if (create()) write(writer);
            return;
        case Route::wait_for_turn:
            spilled = spill && spill->fill(writer, archive, record, cancelled);
            return;
        case Route::create_failed:
        case Route::run_again:  // the walk takes these up at the entry's turn
            return;
    }
}

void WriteTask::write(EntryWriter& writer) {
    try {
        result = writer.write(archive, record, out, cancelled);
    } catch (const std::bad_alloc&) {
        out_of_memory = true;
    }
    if (route != Route::write_alone && (out_of_memory || (result.status == OutputStatus::write_failed &&
                                                          platform::is_out_of_space(result.error)))) {
        route = Route::run_again;
        return;
    }
    // An output whose data could not be read is left empty, never half-written. One that was
    // there was written over from its start: what is left beyond is cut away.
    if (result.status == OutputStatus::read_failed) {
        platform::truncate_file(out);
    } else if (!created && !platform::truncate_at_position(out) && result.status == OutputStatus::written &&
               !out_of_memory) {
        result = {OutputStatus::write_failed, platform::last_error()};
    }
    const bool closed = platform::close_file(out) == 0;
    out = platform::invalid_file;
    if (!closed && result.status == OutputStatus::written && !out_of_memory)
        result = {OutputStatus::write_failed, platform::last_error()};
}

bool WriteTask::create() {
    if (cancelled->load()) {
        result = {OutputStatus::cancelled, 0};
        return false;
    }
    try {
        out = output->create_new_file(*native);
    } catch (const std::bad_alloc&) {
    }
    if (out == platform::invalid_file) {
        route = Route::create_failed;
        return false;
    }
    created = true;
    identity = identity_of(out);
    return true;
}

void Batch::run(EntryWriter& writer) {
    for (WriteTask* task : tasks) task->run(writer);
}

void Walk::queue(std::unique_ptr<Entry> entry) {
    Entry& queued = *entry;
    try {
        queued_.push_back(std::move(entry));
    } catch (const std::bad_alloc&) {
        discard(queued);  // a push that throws changes nothing: `entry` still holds it
        throw;
    }
    try {
        if (hand_over(queued)) ++units_;
    } catch (const std::bad_alloc&) {
        drop_last(queued);
        throw;
    }
}

// Claims the entry's path and hands its task over: to a worker, in the open batch, or run
// here; an entry that waits for its turn with nothing to make ahead, and one not written, stay
// in the queue alone. True when the entry is a unit of its own, false when it joined a batch.
bool Walk::hand_over(Entry& entry) {
    if (!entry.decision.writes()) return true;
    ++claims_[claim_hash(entry.decision.key_or_native())];
    entry.claimed = true;
    WriteTask& task = entry.task;
    const bool small = payload_length(task.record) <= run_here_limit;
    const bool made_ahead = task.route == Route::create || (task.route == Route::wait_for_turn && task.spill);
    if (made_ahead && small) return !join_batch(entry);
    hand_over_batch();
    if (task.route == Route::wait_for_turn && !task.spill) return true;
    // An entry whose file existed has waited for every earlier one; the next such entry will
    // wait for it. Small, it costs less written here than handed to a worker.
    const bool opened_existing = task.out != platform::invalid_file && !task.created;
    if (opened_existing && small) {
        pool_.run_here(task);
    } else {
        pool_.submit(task);
    }
    return true;
}

// The last entry queued could not be handed over, so it never runs: it leaves the queue with
// what it made.
void Walk::drop_last(Entry& entry) {
    unclaim(entry);
    discard(entry);
    queued_.pop_back();
}

// True when the entry joined the open batch, false when it begins a new one.
bool Walk::join_batch(Entry& entry) {
    const std::string& native = entry.decision.native;
    const std::size_t directory = entry.decision.separators.empty() ? 0 : entry.decision.separators.back();
    const std::uint64_t bytes = payload_length(entry.task.record);
    const bool joins = open_batch_ && open_batch_->tasks.size() < batch_entries &&
                       open_batch_->bytes + bytes <= batch_bytes &&
                       open_batch_->directory.compare(0, std::string::npos, native, 0, directory) == 0;
    if (!joins) {
        hand_over_batch();
        std::shared_ptr<Batch> batch = std::make_shared<Batch>();
        batch->directory = native.substr(0, directory);
        open_batch_ = std::move(batch);
    }
    open_batch_->tasks.push_back(&entry.task);
    open_batch_->bytes += bytes;
    entry.batch = open_batch_;
    return joins;
}

// The batch's entries keep it until they retire. One that none joined is dropped.
void Walk::hand_over_batch() {
    const std::shared_ptr<Batch> batch = std::move(open_batch_);
    if (!batch || batch->tasks.empty()) return;
    try {
        pool_.submit(*batch);
    } catch (const std::bad_alloc&) {
        pool_.run_here(*batch);
    }
}

void Walk::unclaim(Entry& entry) {
    if (!entry.claimed) return;
    entry.claimed = false;
    const auto claim = claims_.find(claim_hash(entry.decision.key_or_native()));
    if (claim != claims_.end() && --claim->second == 0) claims_.erase(claim);
}

}  // namespace walk_internal
