// driver.cpp - the extractor's control flow: check the command line, read the directory,
// decide every entry in table order, have the pool write them, and retire them in table
// order. Retiring is the only place that speaks to the user.
//
// An output the walk creates afresh (exclusive creation succeeds) can be written at once: if
// an earlier entry turns out fatal, the file and the directories made for it are removed
// again. An output that exists already, and anything else that failed to open, is opened,
// truncated, checked against the archive and compared with earlier outputs only at its turn,
// once every earlier entry has retired, in exactly the state the one-at-a-time run sees; with
// workers, its bytes are made ahead into a spill meanwhile, so that only the copy waits.
#include "driver.h"

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <functional>
#include <memory>
#include <new>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "archive.h"
#include "directory.h"
#include "entry.h"
#include "names.h"
#include "platform.h"
#include "pool.h"
#include "spill.h"
#include "verdict.h"
#include "version.h"

namespace {

std::string read_error_text(int error) {
    return error ? platform::error_text(error) : "the archive ended early";
}

std::string open_failure(const std::string& shown, int error) {
    return "Could not open " + shown + " (" + platform::error_text(error) + ")\n";
}

std::string write_failure(const std::string& shown, int error) {
    return "Could not write " + shown + " (" + platform::error_text(error) + ")\n";
}

// The first symbolic link on `native`'s way below `output`, itself included: a prefix ending
// at a separator, or the whole path; empty when there is none.
std::string link_in_the_way(const platform::OutputDirectory& output, const OutputPath& path,
                            const std::string& native) {
    for (std::size_t position : separator_positions(path)) {
        std::string prefix = native.substr(0, position);
        if (output.is_symbolic_link(prefix)) return prefix;
    }
    return output.is_symbolic_link(native) ? native : std::string();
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

struct Entry : WorkerPool::Task {
    enum class Kind { notes_only, kept, write, fatal };
    Kind kind = Kind::notes_only;
    OutputPath path;
    std::string native;
    std::string notes;          // printed when the entry retires, before its outcome
    bool entries_lost = false;  // the notes make the status 1
    const unsigned char* next_record = nullptr;  // where the walk goes on after this entry
    std::uint32_t index = 0;

    // For kind write.
    EntryRecord record;
    platform::FileHandle archive = platform::invalid_file;
    platform::FileHandle out = platform::invalid_file;  // closed by run(), unless it is to run again
    bool created = false;     // the output did not exist before this entry created it
    bool identified = false;
    platform::FileIdentity identity;
    std::vector<std::string> directories;  // made for this entry, outermost first
    const std::atomic<bool>* cancelled = nullptr;
    OutputResult result;
    bool out_of_memory = false;
    // Set while other entries may be in flight: a failure for want of memory or disk space
    // then leaves the output open, and the entry is written again once it is alone.
    bool may_run_again = false;
    bool run_again = false;
    // An output that existed when the entry was decided: opened only at the entry's turn. Till
    // then a worker makes its bytes into `spill`, when it has one.
    bool waits_for_turn = false;
    std::unique_ptr<Spill> spill;
    bool spilled = false;            // the spill holds the entry's bytes
    std::uint64_t removals_seen = 0;  // the walk's removals when it was decided

    ~Entry() override {
        if (out != platform::invalid_file) platform::close_file(out);
    }

    void run(EntryWriter& writer) override {
        if (waits_for_turn) {
            spilled = spill && spill->fill(writer, archive, record, cancelled);
            return;
        }
        try {
            result = writer.write(archive, record, out, cancelled);
        } catch (const std::bad_alloc&) {
            out_of_memory = true;
        }
        if (may_run_again && (out_of_memory || (result.status == OutputStatus::write_failed &&
                                                platform::is_out_of_space(result.error)))) {
            run_again = true;
            return;
        }
        // An output whose data could not be read is left empty, never half-written.
        if (result.status == OutputStatus::read_failed) platform::truncate_file(out);
        const bool closed = platform::close_file(out) == 0;
        out = platform::invalid_file;
        if (!closed && result.status == OutputStatus::written && !out_of_memory)
            result = {OutputStatus::write_failed, platform::last_error()};
    }
};

// How the walk goes on after a step: on to the next entry, not at all (an entry retired with
// a fatal error, and everything after it is undone), or again from an earlier point (an entry
// was written again alone, and everything after it was undone).
enum class Flow { go_on, fatal, rewind };

class Walk {
public:
    Walk(const std::string& archive_path, const ExtractOptions& options, platform::FileHandle archive,
         const ArchiveDirectory& directory, const platform::OutputDirectory& output, unsigned jobs,
         ExtractResult& result)
        : archive_path_(archive_path),
          options_(options),
          archive_(archive),
          directory_(directory),
          output_(output),
          result_(result),
          limit_(jobs > 1 ? 4 * jobs : 1),
          spills_(spill_budget),
          pool_(jobs > 1 ? jobs : 0) {
        archive_identified_ = platform::file_identity(archive, archive_identity_);
    }

    // Entries still queued when the walk ends early (it threw) are cut short.
    ~Walk() { cancelled_ = true; }

    void run();

private:
    Flow decide(std::uint32_t index, const EntryRecord& record, const unsigned char* next_record);
    Flow open_output(Entry& entry);
    void open_in_turn(Entry& entry, platform::FileHandle out);
    void wait_for_turn(Entry& entry);
    Flow take_turn(Entry& entry);
    Flow queue(std::unique_ptr<Entry> entry);
    Flow retire_front();
    Flow retire_all();
    Flow run_alone(Entry& entry);
    void undo_queued();
    void remove_output(Entry& entry);
    void remove_directories(const std::vector<std::string>& directories);
    void discard(Entry& entry);
    void out_of_memory();

    const std::string& archive_path_;
    const ExtractOptions& options_;
    const platform::FileHandle archive_;
    const ArchiveDirectory& directory_;
    const platform::OutputDirectory& output_;
    ExtractResult& result_;
    const std::size_t limit_;  // entries queued at once

    bool archive_identified_ = false;
    platform::FileIdentity archive_identity_;
    DirectoryCache directories_;
    bool removed_any_ = false;
    std::uint64_t removals_ = 0;
    // Each output this run wrote, by identity: the record of the last entry written to it.
    std::unordered_map<platform::FileIdentity, EntryRecord, IdentityHash> outputs_;
    // After a rewind: where the walk goes on.
    std::uint32_t resume_index_ = 0;
    const unsigned char* resume_record_ = nullptr;

    std::atomic<bool> cancelled_{false};
    SpillBudget spills_;
    // Declared before the pool, which runs what is still queued before the entries go.
    std::deque<std::unique_ptr<Entry>> queued_;
    WorkerPool pool_;
};

void Walk::out_of_memory() {
    platform::print_err("%s: out of memory\n", archive_path_.c_str());
    result_.status = exit_fatal;
}

void Walk::run() {
    const std::uint32_t entry_count = directory_.trailer.entry_count;
    RecordCursor cursor(directory_);
    std::uint32_t index = 0;
    for (;;) {
        Flow flow = Flow::go_on;
        while (flow == Flow::go_on && index < entry_count) {
            const unsigned char* at = cursor.position();
            const EntryRecord record = cursor.next();
            // From the last entry on, nothing waits to be handed over.
            if (index + 1 == entry_count) pool_.lend_idle_workers(true);
            try {
                flow = decide(index, record, cursor.position());
                ++index;
            } catch (const std::bad_alloc&) {
                // The entries before this one are still written and reported. With workers
                // gone, their memory may be enough to decide it; alone, it is the end.
                flow = retire_all();
                if (flow != Flow::go_on) break;
                if (pool_.workers() == 0) {
                    out_of_memory();
                    return;
                }
                pool_.shrink(0);
                cursor.seek(at);
            }
        }
        if (flow == Flow::go_on) flow = retire_all();
        if (flow != Flow::rewind) return;
        pool_.lend_idle_workers(false);
        index = resume_index_;
        cursor.seek(resume_record_);
    }
}

Flow Walk::decide(std::uint32_t index, const EntryRecord& record, const unsigned char* next_record) {
    const ConvertedName converted = convert_name(record);
    const OutputPath& path = converted.path;
    if (options_.select && !options_.select(record, path)) return Flow::go_on;

    std::unique_ptr<Entry> entry(new Entry);
    entry->path = path;
    entry->index = index;
    entry->next_record = next_record;
    const std::string shown = printable_name(path);
    // A fatal verdict is left to the open below, whose failure carries the system's reason.
    const Verdict verdict = judge_entry(record, converted, directory_.file_size);
    if (verdict == Verdict::name_too_long) {
        entry->notes = "Skipped entry " + std::to_string(index + 1) + " of " +
                       std::to_string(directory_.trailer.entry_count) + ": " + verdict_reason(verdict, path) + "\n";
        entry->entries_lost = true;
        return queue(std::move(entry));
    }
    if (verdict == Verdict::outside_directory) {
        entry->notes = "Skipped " + shown + ": " + verdict_reason(verdict, path) + "\n";
        return queue(std::move(entry));
    }

    entry->native = native_path(path);
    const std::string& native = entry->native;
    if (!options_.follow_links) {
        if (std::string link = link_in_the_way(output_, path, native); !link.empty()) {
            entry->notes = "Skipped " + shown + ": the symbolic link " + printable_name(link) + " is in the way\n";
            entry->entries_lost = true;
            return queue(std::move(entry));
        }
    }
    platform::NodeKind kind;
    if (options_.keep_existing && output_.node_kind(native, kind)) {
        // Whether this run wrote what is there is known once every earlier entry has retired;
        // one of them may also yet remove it.
        if (Flow flow = retire_all(); flow != Flow::go_on) return flow;
        platform::FileIdentity there;
        if (output_.node_kind(native, kind) &&
            !(output_.identity(native, there) && outputs_.count(there))) {
            entry->kind = Entry::Kind::kept;
            return queue(std::move(entry));
        }
    }
    if (options_.warn_replaced_names && converted.replaced) {
        entry->notes += "Renamed " + shown + ": characters this system's encoding cannot hold became \"+\"\n";
        entry->entries_lost = true;
    }
    if (verdict == Verdict::payload_outside) {
        entry->notes += "Skipped " + shown + ": " + verdict_reason(verdict, path) + "\n";
        entry->entries_lost = true;
        return queue(std::move(entry));
    }

    entry->record = record;
    try {
        if (Flow flow = open_output(*entry); flow != Flow::go_on) return flow;
        return queue(std::move(entry));
    } catch (const std::bad_alloc&) {
        // An entry that never reached the queue leaves nothing of its own behind.
        if (entry) discard(*entry);
        throw;
    }
}

void Walk::discard(Entry& entry) {
    if (entry.out != platform::invalid_file) platform::close_file(entry.out);
    entry.out = platform::invalid_file;
    if (entry.created) {
        output_.remove_file(entry.native);
        if (entry.identified) outputs_.erase(entry.identity);
    }
    remove_directories(entry.directories);
    // The cache still counts them as made.
    if (!entry.directories.empty()) directories_.forget();
}

// Opens the entry's output and makes it kind write, or leaves it notes_only or fatal with
// its notes. Anything but go_on comes from earlier entries retired on the way.
Flow Walk::open_output(Entry& entry) {
    directories_.ensure_parent_directories(entry.path, output_, &entry.directories);
    platform::FileHandle out = output_.create_new_file(entry.native);
    if (out == platform::invalid_file) {
        if (limit_ > 1 && pool_.workers() > 0) {
            wait_for_turn(entry);
            return Flow::go_on;
        }
        if (Flow flow = retire_all(); flow != Flow::go_on) {
            remove_directories(entry.directories);
            return flow;
        }
    }
    open_in_turn(entry, out);
    return Flow::go_on;
}

void Walk::wait_for_turn(Entry& entry) {
    entry.kind = Entry::Kind::write;
    entry.waits_for_turn = true;
    entry.archive = archive_;
    entry.cancelled = &cancelled_;
    entry.removals_seen = removals_;
    // A stored payload is copied at the turn in the kernel: made ahead, it would be copied twice.
    if (is_compressed(entry.record) && payload_length(entry.record) > 0)
        entry.spill.reset(new Spill(entry.record, spills_, output_, entry.native));
}

// Opens the entry's output, when `out` is not one created afresh already, with every earlier
// entry retired; makes it kind write, or leaves it notes_only or fatal with its notes.
void Walk::open_in_turn(Entry& entry, platform::FileHandle out) {
    const std::string shown = printable_name(entry.path);
    entry.created = out != platform::invalid_file;
    if (!entry.created) {
        // What the earlier entries removed may have been in the way of a directory.
        if (removed_any_) {
            directories_.forget();
            directories_.ensure_parent_directories(entry.path, output_, &entry.directories);
        }
        out = output_.create_new_file(entry.native);
        entry.created = out != platform::invalid_file;
    }
    if (!entry.created) {
        out = output_.open_for_writing(entry.native);
        if (out == platform::invalid_file) {
            const int error = platform::last_error();
            if (!options_.follow_links && error == ELOOP) {
                // A link put in the way since the walk looked: the open refused to follow it.
                std::string link = link_in_the_way(output_, entry.path, entry.native);
                entry.notes += "Skipped " + shown + ": the symbolic link " +
                               printable_name(link.empty() ? entry.native : link) + " is in the way\n";
                entry.entries_lost = true;
                return;
            }
            // The archive may be there but not writable: it is still the archive.
            platform::FileIdentity named;
            if (archive_identified_ && output_.identity(entry.native, named) && named == archive_identity_) {
                entry.notes += "Skipped " + shown + ": it is the archive being read\n";
                entry.entries_lost = true;
                return;
            }
            entry.notes += open_failure(shown, error);
            entry.kind = Entry::Kind::fatal;
            return;
        }
        entry.out = out;  // closed by whoever catches a failure for want of memory
        entry.identified = platform::file_identity(out, entry.identity);
        if (archive_identified_ && entry.identified && entry.identity == archive_identity_) {
            platform::close_file(out);
            entry.out = platform::invalid_file;
            entry.notes += "Skipped " + shown + ": it is the archive being read\n";
            entry.entries_lost = true;
            return;
        }
        // Bytes made ahead are written over the old ones, which is cheaper than emptying it.
        const bool emptied = entry.spilled ? platform::truncate_file_to(out, entry.spill->size())
                                           : platform::truncate_file(out);
        if (!emptied) {
            entry.notes += write_failure(shown, platform::last_error());
            platform::close_file(out);
            entry.out = platform::invalid_file;
            entry.kind = Entry::Kind::fatal;
            return;
        }
        // Every earlier entry has retired, so every earlier output is known by now. (A file
        // created afresh cannot be one of them.)
        if (entry.identified) {
            auto [earlier, fresh] = outputs_.try_emplace(entry.identity, entry.record);
            if (!fresh) {
                if (same_name_key(earlier->second) != same_name_key(entry.record)) {
                    entry.notes += "Replaced " + shown_entry_name(earlier->second) + " with " +
                                   shown_entry_name(entry.record) + ": both names lead to the same file\n";
                    entry.entries_lost = true;
                }
                earlier->second = entry.record;
            }
        }
    }
    if (entry.created) {
        // Known before it is written, so that retiring it needs no memory.
        entry.identified = platform::file_identity(out, entry.identity);
        if (entry.identified) {
            entry.out = out;  // closed by discard() should the map have no memory
            outputs_[entry.identity] = entry.record;
        }
    }
    entry.kind = Entry::Kind::write;
    entry.archive = archive_;
    entry.out = out;
    entry.cancelled = &cancelled_;
    entry.may_run_again = limit_ > 1;
}

Flow Walk::queue(std::unique_ptr<Entry> entry) {
    Entry& queued = *entry;
    try {
        queued_.push_back(std::move(entry));
    } catch (const std::bad_alloc&) {
        discard(queued);  // a push that throws changes nothing: `entry` still holds it
        throw;
    }
    if (queued.kind == Entry::Kind::write && (!queued.waits_for_turn || queued.spill)) {
        // An entry whose file existed has waited for every earlier one; the next such entry
        // will wait for it. Small, it costs less written here than handed to a worker.
        if (!queued.created && !queued.waits_for_turn && payload_length(queued.record) <= run_here_limit) {
            pool_.run_here(queued);
        } else {
            try {
                pool_.submit(queued);
            } catch (const std::bad_alloc&) {
                // Not handed over, so it never runs: it leaves the queue with what it made.
                discard(queued);
                queued_.pop_back();
                throw;
            }
        }
    } else if (queued.kind == Entry::Kind::fatal) {
        return retire_all();
    }
    while (!queued_.empty() && (queued_.size() >= limit_ || pool_.done(*queued_.front()))) {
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

// The front entry failed for want of memory or disk space while others were in flight. Every
// earlier entry has retired; every later one is undone, so that the entry is written again
// as the one-at-a-time run writes it, and the walk goes on after it.
Flow Walk::run_alone(Entry& entry) {
    undo_queued();
    cancelled_ = false;
    // The workers' memory is what one entry alone may need.
    if (entry.out_of_memory) pool_.shrink(0);
    entry.run_again = entry.may_run_again = entry.out_of_memory = false;
    entry.result = OutputResult{};
    if (!platform::truncate_file(entry.out)) {
        entry.result = {OutputStatus::write_failed, platform::last_error()};
        platform::close_file(entry.out);
        entry.out = platform::invalid_file;
    } else {
        pool_.run_here(entry);
    }
    resume_index_ = entry.index + 1;
    resume_record_ = entry.next_record;
    return Flow::rewind;
}

// The turn of an entry whose output existed when it was decided: every earlier entry has
// retired. Its output is opened now and written from its spill, or else directly.
Flow Walk::take_turn(Entry& e) {
    Flow flow = Flow::go_on;
    e.waits_for_turn = false;
    // An earlier entry removed a file since this one was decided: a later entry may have
    // created afresh what this one is to open. The later ones are undone, so that it is
    // opened as one at a time, and the walk goes on after it.
    if (removals_ != e.removals_seen && !queued_.empty()) {
        undo_queued();
        cancelled_ = false;
        resume_index_ = e.index + 1;
        resume_record_ = e.next_record;
        flow = Flow::rewind;
    }
    for (bool alone = false;; alone = true) {
        e.kind = Entry::Kind::notes_only;
        try {
            open_in_turn(e, platform::invalid_file);
            break;
        } catch (const std::bad_alloc&) {
            // As when deciding: with the later entries undone and the workers gone, its
            // memory may be enough; alone, it is the end.
            if (e.out != platform::invalid_file) platform::close_file(e.out);
            e.out = platform::invalid_file;
            if (e.created) remove_output(e);
            e.created = false;
            if (alone || pool_.workers() == 0) {
                e.spill.reset();
                e.notes.clear();
                e.entries_lost = false;
                e.kind = Entry::Kind::write;
                e.out_of_memory = true;
                return flow;
            }
            if (!queued_.empty()) {
                undo_queued();
                cancelled_ = false;
                resume_index_ = e.index + 1;
                resume_record_ = e.next_record;
                flow = Flow::rewind;
            }
            pool_.shrink(0);
        }
    }
    if (e.kind != Entry::Kind::write) {
        e.spill.reset();
        return flow;
    }
    if (e.spilled && e.spill->copy_into(e.out)) {
        e.result = e.spill->result();
        e.spill.reset();
        const bool closed = platform::close_file(e.out) == 0;
        e.out = platform::invalid_file;
        if (!closed) e.result = {OutputStatus::write_failed, platform::last_error()};
        return flow;
    }
    e.spill.reset();
    if (!platform::truncate_file(e.out)) {
        e.result = {OutputStatus::write_failed, platform::last_error()};
        platform::close_file(e.out);
        e.out = platform::invalid_file;
        return flow;
    }
    pool_.run_here(e);
    return flow;
}

Flow Walk::retire_front() {
    std::unique_ptr<Entry> entry = std::move(queued_.front());
    queued_.pop_front();
    Entry& e = *entry;
    pool_.wait(e);
    const Flow turn = e.waits_for_turn ? take_turn(e) : Flow::go_on;
    const Flow after = e.run_again ? run_alone(e) : turn;
    platform::print_err("%s", e.notes.c_str());
    if (e.entries_lost) result_.status = exit_entries_lost;
    bool fatal = false;
    switch (e.kind) {
        case Entry::Kind::notes_only:
            break;
        case Entry::Kind::kept:
            result_.kept.push_back(e.path);
            break;
        case Entry::Kind::fatal:
            fatal = true;
            break;
        case Entry::Kind::write:
            if (e.out_of_memory) {
                out_of_memory();
                fatal = true;
                break;
            }
            switch (e.result.status) {
                case OutputStatus::written:
                    if (e.result.stored_after_failed_inflation && options_.written_as_stored)
                        options_.written_as_stored(e.path);
                    if (options_.written) options_.written(e.path, e.record);
                    break;
                case OutputStatus::read_failed:
                    platform::print_err("Skipped %s: could not read its data (%s)\n",
                                 printable_name(e.path).c_str(), read_error_text(e.result.error).c_str());
                    result_.status = exit_entries_lost;
                    // Only a file this entry created goes; one that was there before stays, empty.
                    if (e.created) remove_output(e);
                    break;
                case OutputStatus::write_failed:
                    platform::print_err("%s", write_failure(printable_name(e.path), e.result.error).c_str());
                    fatal = true;
                    break;
                case OutputStatus::cancelled:  // only entries after a fatal one are cancelled
                    fatal = true;
                    break;
            }
            break;
    }
    if (!fatal) return after;
    result_.status = exit_fatal;
    undo_queued();
    return Flow::fatal;
}

void Walk::remove_output(Entry& entry) {
    output_.remove_file(entry.native);
    if (entry.identified) outputs_.erase(entry.identity);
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
    for (const std::unique_ptr<Entry>& entry : queued_) pool_.wait(*entry);
    for (auto entry = queued_.rbegin(); entry != queued_.rend(); ++entry) {
        Entry& e = **entry;
        if (e.kind == Entry::Kind::write && e.created) {
            if (e.out != platform::invalid_file) platform::close_file(e.out);  // it was to run again
            e.out = platform::invalid_file;
            remove_output(e);
        }
        remove_directories(e.directories);
    }
    queued_.clear();
    directories_.forget();
}

ExtractResult extract(const std::string& archive_path, const ExtractOptions& options, unsigned jobs) {
    ExtractResult result;
    platform::File archive(platform::open_for_reading(archive_path));
    if (!archive.is_open()) {
        platform::print_err("%s", open_failure(archive_path, platform::last_error()).c_str());
        result.status = exit_fatal;
        return result;
    }

    ArchiveDirectory directory;
    switch (const DirectoryStatus read = read_directory(archive.get(), directory)) {
        case DirectoryStatus::ok:
            break;
        case DirectoryStatus::read_failed:
            platform::print_err("Could not read %s (%s)\n", archive_path.c_str(),
                         read_error_text(directory.error).c_str());
            result.status = exit_fatal;
            return result;
        default:
            platform::print_err("%s: damaged archive: %s\n", archive_path.c_str(), damage_text(read));
            result.status = exit_fatal;
            return result;
    }

    // Without it every name would come out empty.
    if (directory.trailer.entry_count > 0 && !platform::start_name_conversion()) {
        platform::print_err("%s: cannot convert names (%s)\n", archive_path.c_str(),
                     platform::error_text(platform::last_error()).c_str());
        result.status = exit_fatal;
        return result;
    }

    platform::OutputDirectory output;
    if (!output.open(options.output_directory)) {
        platform::print_err("%s", open_failure(options.output_directory, platform::last_error()).c_str());
        result.status = exit_fatal;
        return result;
    }
    output.follow_links(options.follow_links);

    Walk(archive_path, options, archive.get(), directory, output, jobs, result).run();
    return result;
}

// TOLVANE_JOBS as a count from 1 to 256; 0 when unset or anything else.
unsigned jobs_from_environment() {
    const char* text = std::getenv("TOLVANE_JOBS");
    if (!text || !*text) return 0;
    char* end = nullptr;
    const unsigned long jobs = std::strtoul(text, &end, 10);
    if (*end != '\0' || jobs < 1 || jobs > 256) return 0;
    return static_cast<unsigned>(jobs);
}

}  // namespace

unsigned default_jobs() {
    // Past twelve the measured corpora gain nothing more.
    constexpr unsigned most = 12;
    const unsigned processors = platform::usable_processors();
    return processors < most ? processors : most;
}

int tolvane_main(int argc, char** argv) {
    if (argc != 2) {
        platform::print_err("tolvane v" TOLVANE_VERSION ", coded by quillory\n\n");
        platform::print_err("usage: %s <input.pak>\n", argc > 0 && argv[0] ? argv[0] : "tolvane");
        return exit_fatal;
    }
    return extract_archive(argv[1], ExtractOptions{}).status;
}

ExtractResult extract_archive(const std::string& archive_path, const ExtractOptions& options) {
    unsigned jobs = options.jobs;
    if (jobs == 0) jobs = jobs_from_environment();
    if (jobs == 0) jobs = default_jobs();
    try {
        return extract(archive_path, options, jobs);
    } catch (const std::bad_alloc&) {
        platform::print_err("%s: out of memory\n", archive_path.c_str());
        ExtractResult result;
        result.status = exit_fatal;
        return result;
    }
}
