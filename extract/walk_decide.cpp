// walk_decide.cpp - what the walk decides about each entry as it comes up, and how it has the
// entry's output opened: by a worker, now, or at the entry's turn.
#include <cerrno>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "verdict.h"
#include "walk_internal.h"

namespace walk_internal {

namespace {

// The first symbolic link on `native`'s way below `output`, itself included (`last_is_link`
// tells whether it is one): a prefix ending at one of `separators`, or the whole path; empty
// when there is none. A directory this run made is taken for one: should a link have taken
// its place since, the open refuses it.
std::string link_in_the_way(const platform::OutputDirectory& output, const DirectoryCache& directories,
                            const std::vector<std::size_t>& separators, const std::string& native,
                            bool last_is_link) {
    for (std::size_t position : separators) {
        std::string prefix = native.substr(0, position);
        if (!directories.made(prefix) && output.is_symbolic_link(prefix)) return prefix;
    }
    return last_is_link ? native : std::string();
}

// The entry's whole name as the archive holds it, every separator spelt "/": names that differ
// only in their separators are the same name.
std::u16string same_name_key(const EntryRecord& record) {
    std::u16string key = decode_name(record);
    for (char16_t& unit : key)
        if (unit == u'\\') unit = u'/';
    return key;
}

}  // namespace

// What can be told from the entry and the tree as it is: nullptr for an entry not chosen.
std::unique_ptr<Entry> Walk::decide(std::uint32_t index, const EntryRecord& record,
                                    const unsigned char* next_record) {
    const ConvertedName converted = convert_name(record);
    if (options_.select && !options_.select(record, converted.path)) return nullptr;

    std::unique_ptr<Entry> entry(new Entry);
    Decision& decision = entry->decision;
    EntryOutcome& outcome = decision.outcome;
    outcome.index = index;
    outcome.entry_count = directory_.trailer.entry_count;
    outcome.path = converted.path;
    outcome.record = entry->task.record = record;
    decision.next_record = next_record;
    // A fatal verdict is left to the open, whose failure carries the system's reason.
    const Verdict verdict = judge_entry(record, converted, directory_.file_size);
    if (verdict == Verdict::name_too_long || verdict == Verdict::outside_directory) {
        outcome.verdict =
            verdict == Verdict::name_too_long ? EntryVerdict::name_too_long : EntryVerdict::outside_directory;
        return entry;
    }
    decision.native = native_path(outcome.path);
    decision.separators = separator_positions(outcome.path);
    if (platform::names_ignore_case()) decision.key = platform::case_key(decision.native);
    platform::NodeKind kind;
    const bool there = output_.node_at(decision.native, kind);
    decision.sight = there ? Sight::present : platform::last_error() == ENOENT ? Sight::absent : Sight::unknown;
    if (!options_.follow_links) {
        outcome.link = link_in_the_way(output_, directories_, decision.separators, decision.native,
                                       there && kind == platform::NodeKind::symbolic_link);
        if (!outcome.link.empty()) {
            outcome.verdict = EntryVerdict::link_in_the_way;
            return entry;
        }
    }
    decision.check_kept = options_.keep_existing && output_.node_kind(decision.native, kind);
    outcome.renamed = options_.warn_replaced_names && converted.replaced;
    if (verdict == Verdict::payload_outside) outcome.verdict = EntryVerdict::payload_outside;
    return entry;
}

// Every earlier entry has retired: what is on the path stays unless this run wrote it.
void Walk::settle_existing(Entry& entry) {
    Decision& decision = entry.decision;
    platform::NodeKind kind;
    platform::FileIdentity there;
    if (output_.node_kind(decision.native, kind) &&
        !(output_.identity(decision.native, there) && outputs_.count(there))) {
        decision.outcome.verdict = EntryVerdict::kept;
        decision.outcome.renamed = false;
    }
}

// Opens the entry's output, or leaves that to a worker or to the entry's turn. Waits for
// every earlier entry to retire only without workers.
Flow Walk::open(Entry& entry) {
    const Decision& decision = entry.decision;
    if (limit_ > 1 && pool_.workers() > 0) {
        const bool in_flight = claimed(decision);
        if (!in_flight && decision.sight == Sight::absent) {
            create_on_worker(entry);
        } else if (in_flight || decision.sight == Sight::present) {
            wait_for_turn(entry);
        } else if (!open_fresh(entry)) {
            wait_for_turn(entry);
        }
        return Flow::go_on;
    }
    if (open_fresh(entry)) return Flow::go_on;
    if (Flow flow = retire_all(); flow != Flow::go_on) {
        remove_directories(entry.task.directories);
        return flow;
    }
    open_after_earlier(entry);
    return Flow::go_on;
}

// Whether an entry in flight is to write the decision's path. Names are compared as the file
// system compares them: two creations of one name at once are left to no file system. A file
// in flight on the path's way is not waited for: the directory made for this entry makes its
// creation fail, which the rewind takes up, and the clash ends the run as it ends one entry at
// a time.
bool Walk::claimed(const Decision& decision) const {
    return !claims_.empty() && claims_.count(claim_hash(decision.key_or_native()));
}

// Nothing was at the path and no entry in flight is to write it: a worker creates the output,
// in the directories made here and now.
void Walk::create_on_worker(Entry& entry) {
    WriteTask& task = entry.task;
    directories_.ensure_parent_directories(entry.decision.native, entry.decision.separators, output_,
                                           &task.directories);
    outputs_.emplace(place_of(entry.decision.outcome.index), task.record);
    entry.placed = true;
    task.output = &output_;
    task.native = &entry.decision.native;
    ready(task, platform::invalid_file);
    task.route = Route::create;
}

// The output was there when the entry was decided: it is opened at the entry's turn, and its
// bytes are made ahead meanwhile.
void Walk::wait_for_turn(Entry& entry) {
    WriteTask& task = entry.task;
    task.route = Route::wait_for_turn;
    task.archive = archive_;
    task.cancelled = &cancelled_;
    task.removals_seen = removals_;
    // A stored payload is copied at the turn in the kernel: made ahead, it would be copied twice.
    if (is_compressed(task.record) && payload_length(task.record) > 0)
        task.spill.reset(new Spill(task.record, spills_, output_, entry.decision.native));
}

// Creates the entry's output afresh, with the directories it needs; false when that fails
// (most often: something is there already).
bool Walk::open_fresh(Entry& entry) {
    directories_.ensure_parent_directories(entry.decision.native, entry.decision.separators, output_,
                                             &entry.task.directories);
    return take_created(entry, output_.create_new_file(entry.decision.native));
}

// The second try, once every earlier entry has retired: afresh again, or else the file there.
void Walk::open_after_earlier(Entry& entry) {
    // What the earlier entries removed may have been in the way of a directory.
    if (removed_any_) {
        directories_.forget();
        directories_.ensure_parent_directories(entry.decision.native, entry.decision.separators, output_,
                                             &entry.task.directories);
    }
    if (!take_created(entry, output_.create_new_file(entry.decision.native))) open_existing(entry);
}

bool Walk::take_created(Entry& entry, platform::FileHandle out) {
    if (out == platform::invalid_file) return false;
    WriteTask& task = entry.task;
    task.created = true;
    task.out = out;  // closed by discard() should the map have no memory
    // Known before it is written, so that retiring it needs no memory.
    task.identity = identity_of(out);
    if (task.identity) outputs_[*task.identity] = task.record;
    ready(task, out);
    return true;
}

// The output exists: it is opened and emptied, unless it is the archive.
void Walk::open_existing(Entry& entry) {
    WriteTask& task = entry.task;
    EntryOutcome& outcome = entry.decision.outcome;
    const platform::FileHandle out = output_.open_for_writing(entry.decision.native);
    if (out == platform::invalid_file) return refuse_open(entry, platform::last_error());
    task.out = out;  // closed by whoever catches a failure for want of memory
    task.identity = identity_of(out);
    if (archive_identity_ && task.identity == archive_identity_) {
        platform::close_file(out);
        task.out = platform::invalid_file;
        outcome.verdict = EntryVerdict::is_the_archive;
        return;
    }
    // Its bytes are written over the old ones, and what is left beyond them cut away, which
    // costs far less than emptying it first: all its blocks given back, and taken again.
    if (!platform::truncate_file_to(out, task.spilled ? task.spill->size() : UINT64_MAX)) {
        outcome.error = platform::last_error();
        outcome.verdict = EntryVerdict::write_failed;
        platform::close_file(out);
        task.out = platform::invalid_file;
        return;
    }
    if (task.identity) note_same_file(entry);
    ready(task, out);
}

void Walk::refuse_open(Entry& entry, int error) {
    const Decision& decision = entry.decision;
    EntryOutcome& outcome = entry.decision.outcome;
    if (!options_.follow_links && error == ELOOP) {
        // A link put in the way since the walk looked: the open refused to follow it. The
        // file system is asked again, directories this run made included.
        outcome.link = link_in_the_way(output_, DirectoryCache(), decision.separators, decision.native,
                                       output_.is_symbolic_link(decision.native));
        if (outcome.link.empty()) outcome.link = decision.native;
        outcome.verdict = EntryVerdict::link_in_the_way;
        return;
    }
    // The archive may be there but not writable: it is still the archive.
    platform::FileIdentity named;
    if (archive_identity_ && output_.identity(decision.native, named) && named == *archive_identity_) {
        outcome.verdict = EntryVerdict::is_the_archive;
        return;
    }
    outcome.error = error;
    outcome.verdict = EntryVerdict::open_failed;
}

// Every earlier entry has retired, so every earlier output is known by now. (A file created
// afresh cannot be one of them.)
void Walk::note_same_file(Entry& entry) {
    EntryOutcome& outcome = entry.decision.outcome;
    auto [earlier, fresh] = outputs_.try_emplace(*entry.task.identity, outcome.record);
    if (fresh) return;
    if (same_name_key(earlier->second) != same_name_key(outcome.record)) {
        outcome.replaced = true;
        outcome.replaced_entry = earlier->second;
    }
    earlier->second = outcome.record;
}

void Walk::ready(WriteTask& task, platform::FileHandle out) {
    task.archive = archive_;
    task.out = out;
    task.cancelled = &cancelled_;
    task.route = limit_ > 1 ? Route::write : Route::write_alone;
}

}  // namespace walk_internal
