// driver.cpp - the extractor's control flow: check the command line, read the directory,
// decide every entry in table order, have the pool write them, and retire them in table
// order. Retiring is the only place that speaks to the user.
//
// An output the walk creates afresh (exclusive creation succeeds) can be written at once: if
// an earlier entry turns out fatal, the file and the directories made for it are removed
// again. An output that exists already, and anything else that failed to open, waits until
// every earlier entry has retired, so that it is opened, truncated, checked against the
// archive and compared with earlier outputs in exactly the state the one-at-a-time run sees.
#include "driver.h"

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <functional>
#include <memory>
#include <new>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "archive.h"
#include "directory.h"
#include "entry.h"
#include "names.h"
#include "platform.h"
#include "pool.h"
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

// The first symbolic link on `native`'s way, itself included: a prefix ending at a
// separator, or the whole path; empty when there is none.
std::string link_in_the_way(const OutputPath& path, const std::string& native) {
    for (std::size_t position : separator_positions(path)) {
        std::string prefix = native.substr(0, position);
        if (platform::is_symbolic_link(prefix)) return prefix;
    }
    return platform::is_symbolic_link(native) ? native : std::string();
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

    // For kind write.
    EntryRecord record;
    platform::FileHandle archive = platform::invalid_file;
    platform::FileHandle out = platform::invalid_file;  // closed by run()
    bool created = false;     // the output did not exist before this entry created it
    bool identified = false;  // for an output created afresh, set by run()
    platform::FileIdentity identity;
    std::vector<std::string> directories;  // made for this entry, outermost first
    const std::atomic<bool>* cancelled = nullptr;
    OutputResult result;
    bool out_of_memory = false;

    void run(EntryWriter& writer) override {
        if (created) identified = platform::file_identity(out, identity);
        try {
            result = writer.write(archive, record, out, cancelled);
        } catch (const std::bad_alloc&) {
            out_of_memory = true;
        }
        // An output whose data could not be read is left empty, never half-written.
        if (result.status == OutputStatus::read_failed) platform::truncate_file(out);
        const bool closed = platform::close_file(out) == 0;
        out = platform::invalid_file;
        if (!closed && result.status == OutputStatus::written && !out_of_memory)
            result = {OutputStatus::write_failed, platform::last_error()};
    }

    void fail_for_memory() override {
        out_of_memory = true;
        platform::close_file(out);
        out = platform::invalid_file;
    }
};

class Walk {
public:
    Walk(const std::string& archive_path, const ExtractOptions& options, platform::FileHandle archive,
         const ArchiveDirectory& directory, unsigned jobs, ExtractResult& result)
        : archive_path_(archive_path),
          options_(options),
          archive_(archive),
          directory_(directory),
          result_(result),
          limit_(jobs > 1 ? 4 * jobs : 1),
          pool_(jobs > 1 ? jobs : 0) {
        archive_identified_ = platform::file_identity(archive, archive_identity_);
    }

    // Entries still queued when the walk ends early (it threw) are cut short.
    ~Walk() { cancelled_ = true; }

    void run();

private:
    // Each returns false once an entry has retired with a fatal error; everything after
    // that entry is undone by then.
    bool decide(std::uint32_t index, const EntryRecord& record);
    bool open_output(Entry& entry);
    bool queue(std::unique_ptr<Entry> entry);
    bool retire_front();
    bool retire_all();
    void undo_queued();
    void remove_output(Entry& entry);
    static void remove_directories(const std::vector<std::string>& directories);
    void discard(Entry& entry);

    const std::string& archive_path_;
    const ExtractOptions& options_;
    const platform::FileHandle archive_;
    const ArchiveDirectory& directory_;
    ExtractResult& result_;
    const std::size_t limit_;  // entries queued at once

    bool archive_identified_ = false;
    platform::FileIdentity archive_identity_;
    DirectoryCache directories_;
    bool removed_any_ = false;
    std::unordered_set<std::string> written_here_;  // with keep_existing only
    // Each output this run wrote, by identity: the record of the last entry written to it.
    std::unordered_map<platform::FileIdentity, EntryRecord, IdentityHash> outputs_;

    std::atomic<bool> cancelled_{false};
    // Declared before the pool, which runs what is still queued before the entries go.
    std::deque<std::unique_ptr<Entry>> queued_;
    WorkerPool pool_;
};

void Walk::run() {
    const std::uint32_t entry_count = directory_.trailer.entry_count;
    RecordCursor cursor(directory_);
    try {
        for (std::uint32_t index = 0; index < entry_count; ++index) {
            if (!decide(index, cursor.next())) return;
        }
    } catch (const std::bad_alloc&) {
        // The entries before this one are still written and reported.
        if (!retire_all()) return;
        platform::print_err("%s: out of memory\n", archive_path_.c_str());
        result_.status = exit_fatal;
        return;
    }
    retire_all();
}

bool Walk::decide(std::uint32_t index, const EntryRecord& record) {
    const ConvertedName converted = convert_name(record);
    const OutputPath& path = converted.path;
    if (options_.select && !options_.select(record, path)) return true;

    std::unique_ptr<Entry> entry(new Entry);
    entry->path = path;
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
        if (std::string link = link_in_the_way(path, native); !link.empty()) {
            entry->notes = "Skipped " + shown + ": the symbolic link " + printable_name(link) + " is in the way\n";
            entry->entries_lost = true;
            return queue(std::move(entry));
        }
    }
    if (options_.keep_existing && !written_here_.count(native) && platform::path_exists(native)) {
        // An earlier entry still queued may yet remove what is there.
        if (!queued_.empty() && !retire_all()) return false;
        if (platform::path_exists(native)) {
            entry->kind = Entry::Kind::kept;
            return queue(std::move(entry));
        }
    }
    if (options_.keep_existing) written_here_.insert(native);  // a later duplicate still wins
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
        if (!open_output(*entry)) return false;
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
    if (entry.created) platform::remove_file(entry.native);
    remove_directories(entry.directories);
}

// Opens the entry's output and makes it kind write, or leaves it notes_only or fatal with
// its notes. False when an earlier entry retired with a fatal error on the way.
bool Walk::open_output(Entry& entry) {
    const std::string shown = printable_name(entry.path);
    directories_.ensure_parent_directories(entry.path, &entry.directories);
    platform::FileHandle out = platform::create_new_file(entry.native);
    entry.created = out != platform::invalid_file;
    if (!entry.created) {
        if (!retire_all()) {
            remove_directories(entry.directories);
            return false;
        }
        // What the earlier entries removed may have been in the way of a directory.
        if (removed_any_) {
            directories_.forget();
            directories_.ensure_parent_directories(entry.path, &entry.directories);
        }
        out = platform::create_new_file(entry.native);
        entry.created = out != platform::invalid_file;
    }
    if (!entry.created) {
        out = platform::open_for_writing(entry.native);
        if (out == platform::invalid_file) {
            const int error = platform::last_error();
            // The archive may be there but not writable: it is still the archive.
            platform::FileIdentity named;
            if (archive_identified_ && platform::path_identity(entry.native, named) && named == archive_identity_) {
                entry.notes += "Skipped " + shown + ": it is the archive being read\n";
                entry.entries_lost = true;
                return true;
            }
            entry.notes += open_failure(shown, error);
            entry.kind = Entry::Kind::fatal;
            return true;
        }
        entry.identified = platform::file_identity(out, entry.identity);
        if (archive_identified_ && entry.identified && entry.identity == archive_identity_) {
            platform::close_file(out);
            entry.notes += "Skipped " + shown + ": it is the archive being read\n";
            entry.entries_lost = true;
            return true;
        }
        if (!platform::truncate_file(out)) {
            entry.notes += write_failure(shown, platform::last_error());
            platform::close_file(out);
            entry.kind = Entry::Kind::fatal;
            return true;
        }
        // Every earlier entry has retired, so every earlier output is known by now. (A file
        // created afresh cannot be one of them; its worker finds its identity.)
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
    entry.kind = Entry::Kind::write;
    entry.archive = archive_;
    entry.out = out;
    entry.cancelled = &cancelled_;
    return true;
}

bool Walk::queue(std::unique_ptr<Entry> entry) {
    Entry& queued = *entry;
    try {
        queued_.push_back(std::move(entry));
    } catch (const std::bad_alloc&) {
        discard(queued);  // a push that throws changes nothing: `entry` still holds it
        throw;
    }
    if (queued.kind == Entry::Kind::write) {
        // An entry whose file existed has waited for every earlier one; the next such entry
        // will wait for it. Small, it costs less written here than handed to a worker.
        if (!queued.created && payload_length(queued.record) <= run_here_limit) {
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
        retire_all();
        return false;
    }
    while (!queued_.empty() && (queued_.size() >= limit_ || pool_.done(*queued_.front()))) {
        if (!retire_front()) return false;
    }
    return true;
}

bool Walk::retire_all() {
    while (!queued_.empty()) {
        if (!retire_front()) return false;
    }
    return true;
}

bool Walk::retire_front() {
    std::unique_ptr<Entry> entry = std::move(queued_.front());
    queued_.pop_front();
    Entry& e = *entry;
    pool_.wait(e);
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
                platform::print_err("%s: out of memory\n", archive_path_.c_str());
                fatal = true;
                break;
            }
            switch (e.result.status) {
                case OutputStatus::written:
                    if (e.created && e.identified) outputs_[e.identity] = e.record;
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
    if (!fatal) return true;
    result_.status = exit_fatal;
    undo_queued();
    return false;
}

void Walk::remove_output(Entry& entry) {
    platform::remove_file(entry.native);
    if (entry.identified) outputs_.erase(entry.identity);
    removed_any_ = true;
}

void Walk::remove_directories(const std::vector<std::string>& directories) {
    for (auto directory = directories.rbegin(); directory != directories.rend(); ++directory)
        platform::remove_directory(*directory);
}

// After a fatal error: the queued entries all come after it, and nothing of them may remain.
void Walk::undo_queued() {
    cancelled_ = true;
    for (const std::unique_ptr<Entry>& entry : queued_) pool_.wait(*entry);
    for (auto entry = queued_.rbegin(); entry != queued_.rend(); ++entry) {
        if ((*entry)->kind == Entry::Kind::write && (*entry)->created) remove_output(**entry);
        remove_directories((*entry)->directories);
    }
    queued_.clear();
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

    if (!options.output_directory.empty()) {
        platform::make_directory(options.output_directory);
        if (!platform::change_directory(options.output_directory)) {
            platform::print_err("%s", open_failure(options.output_directory, platform::last_error()).c_str());
            result.status = exit_fatal;
            return result;
        }
    }

    Walk(archive_path, options, archive.get(), directory, jobs, result).run();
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
    constexpr unsigned most = 8;
    const unsigned processors = std::thread::hardware_concurrency();
    if (processors == 0) return 1;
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
