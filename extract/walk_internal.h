// walk_internal.h - the Walk and what it holds of each entry, shared by its four files:
// walk.cpp (the loop, and the one rewind), walk_decide.cpp (deciding an entry and opening its
// output), walk_queue.cpp (handing it over, and what a worker does with it) and
// walk_retire.cpp (retiring it in table order, and undoing). Nothing else includes it; walk.h
// lists the rules these files keep.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "archive.h"
#include "directory.h"
#include "driver.h"
#include "entry.h"
#include "names.h"
#include "outcome.h"
#include "platform.h"
#include "pool.h"
#include "spill.h"

namespace walk_internal {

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

inline std::size_t claim_hash(std::string_view path) { return std::hash<std::string_view>()(path); }

// An output's place in the walk's map of outputs, held from the moment a worker is to create
// it until its identity is known, so that retiring the entry needs no memory.
inline platform::FileIdentity place_of(std::uint32_t index) { return {UINT64_MAX, index}; }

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

inline std::optional<platform::FileIdentity> identity_of(platform::FileHandle file) {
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

// The writing of an entry's output, and what the walk made on disk for it. run() is what a
// worker does with it (walk_queue.cpp).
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

    void run(EntryWriter& writer) override;

private:
    void write(EntryWriter& writer);
    bool create();
};

// Small entries of one directory handed over as one task: one worker creates and writes them
// (or makes their bytes ahead, for files that were there) in table order, so that workers do
// not queue for one directory's creations, and one wake-up serves them all.
struct Batch : WorkerPool::Task {
    std::vector<WriteTask*> tasks;
    std::string directory;
    std::uint64_t bytes = 0;

    void run(EntryWriter& writer) override;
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
    // walk.cpp
    Flow walk_from(Position start);
    Flow decide_alone(Position entry);
    Flow step(std::uint32_t index, const EntryRecord& record, const unsigned char* next_record);
    Flow rewind_after(const Entry& entry);
    Flow resume_at(Position position);
    void out_of_memory();

    // walk_decide.cpp
    std::unique_ptr<Entry> decide(std::uint32_t index, const EntryRecord& record, const unsigned char* next_record);
    void settle_existing(Entry& entry);
    Flow open(Entry& entry);
    bool claimed(const Decision& decision) const;
    void create_on_worker(Entry& entry);
    void wait_for_turn(Entry& entry);
    bool open_fresh(Entry& entry);
    void open_after_earlier(Entry& entry);
    bool take_created(Entry& entry, platform::FileHandle out);
    void open_existing(Entry& entry);
    void refuse_open(Entry& entry, int error);
    void note_same_file(Entry& entry);
    void ready(WriteTask& task, platform::FileHandle out);

    // walk_queue.cpp
    void queue(std::unique_ptr<Entry> entry);
    bool hand_over(Entry& entry);
    bool join_batch(Entry& entry);
    void hand_over_batch();
    void unclaim(Entry& entry);
    void drop_last(Entry& entry);

    // walk_retire.cpp
    Flow retire_ready();
    Flow retire_all();
    Flow retire_front();
    void settle_place(Entry& entry);
    Flow take_turn(Entry& entry, bool later_may_be_in_the_way);
    bool open_at_turn(Entry& entry, Flow& flow);
    void write_at_turn(WriteTask& task);
    void conclude(Entry& entry);
    bool tell(const Entry& entry, Flow& after);
    Flow run_alone(Entry& entry);
    void undo_queued();
    void discard(Entry& entry);
    void remove_output(Entry& entry);
    void remove_directories(const std::vector<std::string>& directories);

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

}  // namespace walk_internal
