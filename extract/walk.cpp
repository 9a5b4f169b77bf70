// walk.cpp - the Walk: decide every entry in table order, have the pool write them, and
// retire them in table order. walk.h lists the rules it keeps.
#include "walk.h"

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "archive.h"
#include "entry.h"
#include "names.h"
#include "pool.h"
#include "spill.h"
#include "verdict.h"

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

constexpr std::uint32_t run_here_limit = 1 << 20;

// The memory the spills of entries waiting for their turn may hold at once.
constexpr std::size_t spill_budget = 16 << 20;

struct IdentityHash {
    std::size_t operator()(const platform::FileIdentity& identity) const {
        return std::hash<std::uint64_t>()(identity.number * 0x9E3779B97F4A7C15ull ^ identity.device);
    }
};

// What the walk saw at an entry's path as it decided the entry.
enum class Sight { absent, present, unknown };

std::size_t claim_hash(std::string_view path) { return std::hash<std::string_view>()(path); }

// An output's place in the walk's map of outputs, held from the moment a worker is to create
// it until its identity is known, so that retiring the entry needs no memory.
platform::FileIdentity place_of(std::uint32_t index) { return {UINT64_MAX, index}; }

// What the walk decided about an entry: the outcome it tells when the entry retires, final
// unless the entry is to be written (verdict written until its write retires).
struct Decision {
    EntryOutcome outcome;
    std::string native;
    // keep_existing found something on the path: whether it stays is judged once every
    // earlier entry has retired.
    bool check_kept = false;
    const unsigned char* next_record = nullptr;  // where the walk goes on after this entry
    std::vector<std::size_t> separators;         // in `native`
    std::string key;  // `native` as the file system compares names, where that ignores case
    Sight sight = Sight::unknown;                // what was at `native` when decided

    const std::string& key_or_native() const { return key.empty() ? native : key; }
    bool writes() const { return outcome.verdict == EntryVerdict::written; }
};

std::optional<platform::FileIdentity> identity_of(platform::FileHandle file) {
    platform::FileIdentity identity;
    if (!platform::file_identity(file, identity)) return std::nullopt;
    return identity;
}

// How an entry's output is had and written. The walk sets it as it decides the entry; the
// task moves it to one of the last two, and retire_front finishes the entry by it. An entry
// that is not written keeps `write`: its task never runs.
enum class Route {
    // The output is open (created afresh, or the file there opened at the entry's turn), and
    // the task writes it. Other entries may be in flight: a failure for want of memory or disk
    // space asks to run again.
    write,
    // The same, but a failure is final: one worker, or the entry runs alone.
    write_alone,
    // The walk saw nothing at the path: a worker creates the output, then writes it as `write`.
    create,
    // The output existed: it is opened at the entry's turn; till then a worker makes its bytes
    // into the spill, when there is one.
    wait_for_turn,
    // The worker could not create the output: it is opened at the turn, every later entry undone.
    create_failed,
    // The write ran short of memory or disk space: it is written again alone, every later
    // entry undone.
    run_again,
};

// The writing of an entry's output, and what the walk made on disk for it.
struct WriteTask : WorkerPool::Task {
    EntryRecord record;
    Route route = Route::write;
    platform::FileHandle archive = platform::invalid_file;
    platform::FileHandle out = platform::invalid_file;  // closed by run(), unless it is to run again
    bool created = false;     // the output did not exist before this entry created it
    std::optional<platform::FileIdentity> identity;
    std::vector<std::string> directories;  // made for this entry, outermost first
    const std::atomic<bool>* cancelled = nullptr;
    OutputResult result;
    bool out_of_memory = false;
    std::unique_ptr<Spill> spill;
    bool spilled = false;             // the spill holds the entry's bytes
    std::uint64_t removals_seen = 0;  // the walk's removals when it was decided
    // Where a worker creates the output.
    const platform::OutputDirectory* output = nullptr;
    const std::string* native = nullptr;

    ~WriteTask() override {
        if (out != platform::invalid_file) platform::close_file(out);
    }

    void run(EntryWriter& writer) override {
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

    void write(EntryWriter& writer) {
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
        // An output whose data could not be read is left empty, never half-written. One that
        // was there was written over from its start: what is left beyond is cut away.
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

    bool create() {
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
};

// Small entries of one directory handed over as one task: one worker creates and writes them
// (or makes their bytes ahead, for files that were there) in table order, so that workers do
// not queue for one directory's creations, and one wake-up serves them all.
struct Batch : WorkerPool::Task {
    std::vector<WriteTask*> tasks;
    std::string directory;
    std::uint64_t bytes = 0;

    void run(EntryWriter& writer) override {
        for (WriteTask* task : tasks) task->run(writer);
    }
};

constexpr std::size_t batch_entries = 64;
constexpr std::uint64_t batch_bytes = 4 << 20;

struct Entry {
    Decision decision;
    WriteTask task;
    bool claimed = false;  // its path is among the walk's claims
    bool placed = false;   // its place is among the outputs: a worker is to create it
    std::shared_ptr<Batch> batch;  // the task runs as part of it

    WorkerPool::Task& unit() { return batch ? static_cast<WorkerPool::Task&>(*batch) : task; }
};

// How the walk goes on after an entry retires: on to the next entry, not at all (it was fatal,
// and everything after it is undone), or again from an earlier point (an entry was written
// again alone, and everything after it was undone).
enum class Flow { go_on, fatal, rewind };

// A record of the table and its index, where the walk goes on.
struct Position {
    std::uint32_t index = 0;
    const unsigned char* record = nullptr;
};

class Walk {
public:
    Walk(platform::FileHandle archive, const ArchiveDirectory& directory, const platform::OutputDirectory& output,
         const ExtractOptions& options, unsigned jobs, ExtractResult& result)
        : options_(options),
          archive_(archive),
          directory_(directory),
          output_(output),
          result_(result),
          limit_(jobs > 1 ? 4 * jobs : 1),
          spills_(spill_budget),
          pool_(jobs > 1 ? jobs : 0) {
        archive_identity_ = identity_of(archive);
    }

    // Entries still queued when the walk ends early (it threw) are cut short.
    ~Walk() { cancelled_ = true; }

    void run();

private:
    Flow walk_from(Position start);
    Flow decide_alone(Position entry);
    Flow step(std::uint32_t index, const EntryRecord& record, const unsigned char* next_record);
    std::unique_ptr<Entry> decide(std::uint32_t index, const EntryRecord& record, const unsigned char* next_record);
    void settle_existing(Entry& entry);
    Flow open(Entry& entry);
    bool claimed(const Decision& decision) const;
    void create_on_worker(Entry& entry);
    void settle_place(Entry& entry);
    bool open_fresh(Entry& entry);
    void open_after_earlier(Entry& entry);
    void wait_for_turn(Entry& entry);
    Flow take_turn(Entry& entry, bool later_may_be_in_the_way);
    bool open_at_turn(Entry& entry, Flow& flow);
    void write_at_turn(WriteTask& task);
    bool take_created(Entry& entry, platform::FileHandle out);
    void open_existing(Entry& entry);
    void refuse_open(Entry& entry, int error);
    void note_same_file(Entry& entry);
    void ready(WriteTask& task, platform::FileHandle out);
    void queue(std::unique_ptr<Entry> entry);
    bool hand_over(Entry& entry);
    bool join_batch(Entry& entry);
    void unclaim(Entry& entry);
    void drop_last(Entry& entry);
    void hand_over_batch();
    Flow retire_ready();
    Flow retire_all();
    Flow retire_front();
    void conclude(Entry& entry);
    bool tell(const Entry& entry, Flow& after);
    Flow run_alone(Entry& entry);
    Flow rewind_after(const Entry& entry);
    Flow resume_at(Position position);
    void undo_queued();
    void remove_output(Entry& entry);
    void remove_directories(const std::vector<std::string>& directories);
    void discard(Entry& entry);
    void out_of_memory();

    const ExtractOptions& options_;
    const platform::FileHandle archive_;
    const ArchiveDirectory& directory_;
    const platform::OutputDirectory& output_;
    ExtractResult& result_;
    const std::size_t limit_;  // tasks queued at once (a batch counts once)
    std::size_t units_ = 0;    // tasks queued now
    std::shared_ptr<Batch> open_batch_;  // queued entries join it until it is handed over
    // The paths the queued entries are to write, as the file system compares them, by hash,
    // each with its number of entries. Two paths of one hash only cost an entry its creation
    // on a worker.
    std::unordered_map<std::size_t, unsigned> claims_;

    std::optional<platform::FileIdentity> archive_identity_;
    DirectoryCache directories_;
    bool removed_any_ = false;
    std::uint64_t removals_ = 0;
    // Each output this run wrote, by identity: the record of the last entry written to it.
    std::unordered_map<platform::FileIdentity, EntryRecord, IdentityHash> outputs_;
    Position resume_;  // after a rewind: where the walk goes on

    std::atomic<bool> cancelled_{false};
    SpillBudget spills_;
    // Declared before the pool, which runs what is still queued before the entries go.
    std::deque<std::unique_ptr<Entry>> queued_;
    WorkerPool pool_;
};

void Walk::out_of_memory() {
    result_.failure = RunFailure::out_of_memory;
    result_.status = exit_fatal;
}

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

void Walk::unclaim(Entry& entry) {
    if (!entry.claimed) return;
    entry.claimed = false;
    const auto claim = claims_.find(claim_hash(entry.decision.key_or_native()));
    if (claim != claims_.end() && --claim->second == 0) claims_.erase(claim);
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
    const bool opened_existing = task.route != Route::create && task.route != Route::wait_for_turn && !task.created;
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

}  // namespace

void walk_archive(platform::FileHandle archive, const ArchiveDirectory& directory,
                  const platform::OutputDirectory& output, const ExtractOptions& options, unsigned jobs,
                  ExtractResult& result) {
    Walk(archive, directory, output, options, jobs, result).run();
}
