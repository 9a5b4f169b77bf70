// walk.cpp - the Walk's loop: decide, queue and retire every entry in table order, and go on
// from an earlier point after a rewind. walk.h lists the rules the walk keeps.
#include "walk.h"

#include <cstdint>
#include <new>

#include "walk_internal.h"

namespace walk_internal {

void Walk::run() {
    Flow flow = resume_at({0, directory_.table.get()});
    while (flow == Flow::rewind) flow = walk_from(resume_);
}

// Decides, queues and retires the entries from `start` to the end of the table.
Flow Walk::walk_from(Position start) {
    RecordCursor cursor(directory_);
    cursor.seek(start.record);
    for (std::uint32_t index = start.index; index < directory_.trailer.entry_count; ++index) {
        const Position at{index, cursor.position()};
        const EntryRecord record = cursor.next();
        Flow flow;
        try {
            flow = step(index, record, cursor.position());
        } catch (const std::bad_alloc&) {
            flow = decide_alone(at);
        }
        if (flow != Flow::go_on) return flow;
    }
    return retire_all();
}

// Memory ran out while the entry at `entry` was decided. The entries before it are still
// written and told; with the workers gone, their memory may be enough to decide it again.
// Alone, it is the end.
Flow Walk::decide_alone(Position entry) {
    if (Flow flow = retire_all(); flow != Flow::go_on) return flow;
    if (pool_.workers() == 0) {
        out_of_memory();
        return Flow::fatal;
    }
    pool_.shrink(0);
    return resume_at(entry);
}

// Decides one entry, waits where the decision needs every earlier entry retired, opens its
// output, queues it, and retires what is ready.
Flow Walk::step(std::uint32_t index, const EntryRecord& record, const unsigned char* next_record) {
    std::unique_ptr<Entry> entry = decide(index, record, next_record);
    if (!entry) return Flow::go_on;
    if (entry->decision.check_kept) {
        // Whether this run wrote what is there is known once every earlier entry has retired;
        // one of them may also yet remove it.
        if (Flow flow = retire_all(); flow != Flow::go_on) return flow;
        settle_existing(*entry);
    }
    if (entry->decision.writes()) {
        try {
            if (Flow flow = open(*entry); flow != Flow::go_on) return flow;
        } catch (const std::bad_alloc&) {
            // An entry that never reached the queue leaves nothing of its own behind.
            discard(*entry);
            throw;
        }
    }
    const bool fatal = is_fatal(entry->decision.outcome.verdict);
    queue(std::move(entry));
    return fatal ? retire_all() : retire_ready();
}

// The one rewind: every entry queued comes after `entry` and is undone, and the walk decides
// them again from the one after it.
Flow Walk::rewind_after(const Entry& entry) {
    undo_queued();
    cancelled_ = false;
    return resume_at({entry.decision.outcome.index + 1, entry.decision.next_record});
}

Flow Walk::resume_at(Position position) {
    resume_ = position;
    return Flow::rewind;
}

void Walk::out_of_memory() {
    result_.failure = RunFailure::out_of_memory;
    result_.status = exit_fatal;
}

}  // namespace walk_internal

void walk_archive(platform::FileHandle archive, const ArchiveDirectory& directory,
                  const platform::OutputDirectory& output, const ExtractOptions& options, unsigned jobs,
                  ExtractResult& result) {
    walk_internal::Walk(archive, directory, output, options, jobs, result).run();
}
