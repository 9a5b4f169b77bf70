// update.cpp - matching entries with files, comparing them, and writing the updated archive.
#include "update.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <cstring>
#include <map>
#include <thread>
#include <memory>
#include <new>
#include <unordered_map>
#include <utility>
#include <unordered_set>

#include "archive_writer.h"
#include "entry_stream.h"
#include "path_patterns.h"
#include "task_pool.h"

namespace {

struct EntryPlan {
    EntryRecord record;       // its name points into the directory's table
    std::string key;          // the relative path, components joined by "/"; empty: claims none
    EntryState state = EntryState::ok;
    std::uint32_t other = 0;
    OutputPath path;
    bool matched = false;     // the only entry written to `key`, and written as it is named
    bool shared = false;      // its path reaches the file another entry's path reaches, `other`
    bool excluded = false;    // `key` or a directory on its way matches an exclude pattern
    bool the_archive = false; // its file is the archive being updated
    AnsiFate ansi;            // what tolvane.exe writes for it, where that differs
    const SourceFile* file = nullptr;
    bool remove = false;
    bool unextracted = false;  // its file is gone with its folder: kept, as never extracted
    bool replace = false;
};

// The components of `path` joined by "/", as the file system resolves them; empty when it
// names no file.
std::string key_of(const OutputPath& path) {
    bool names_a_file = false;
    std::string key;
    for (const std::string& part : resolved_components(path, names_a_file)) key += key.empty() ? part : "/" + part;
    return names_a_file ? key : std::string();
}

std::vector<std::string> split_key(const std::string& key) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (std::size_t slash; (slash = key.find('/', start)) != std::string::npos; start = slash + 1)
        parts.push_back(key.substr(start, slash - start));
    parts.push_back(key.substr(start));
    return parts;
}

// `key` as the file system tells paths apart: on Windows "Data/a" and "data/A" are one.
std::string folded(const std::string& key) {
    std::string out;
    for (const std::string& part : split_key(key)) out += (out.empty() ? "" : "/") + platform::component_key(part);
    return out;
}

// The entries as the extractor would treat them, each with the relative path of the file it
// would leave behind.
std::vector<EntryPlan> plan_entries(platform::FileHandle archive, const ArchiveDirectory& directory) {
    std::vector<EntryPlan> plans;
    plans.reserve(directory.trailer.entry_count);
    inspect_directory(archive, directory, InspectMode::list, [&](const EntryReport& e) {
        EntryPlan plan;
        plan.record = e.record;
        plan.state = e.state;
        plan.other = e.other;
        plan.path = e.path;
        // An entry tolvane skips or stops at leaves no file of its own.
        if (verdict_of(e.state) == Verdict::written) {
            plan.key = key_of(e.path);
            plan.ansi = ansi_fate(e.record, decode_name(e.record), directory.file_size);
        }
        plans.push_back(std::move(plan));
    });

    // A path written by two entries holds the later one's bytes, but an edit of it could be
    // meant for either: neither is matched.
    std::unordered_map<std::string, std::uint32_t> first_claim;
    for (std::uint32_t i = 0; i < plans.size(); ++i) {
        if (plans[i].key.empty()) continue;
        auto [it, inserted] = first_claim.emplace(folded(plans[i].key), i);
        if (inserted) continue;
        EntryPlan& first = plans[it->second];
        if (first.state == EntryState::ok) {
            first.state = EntryState::duplicate;
            first.other = i;
        }
    }
    for (EntryPlan& plan : plans) plan.matched = plan.state == EntryState::ok && !plan.key.empty();
    return plans;
}

// The separator of the first existing name that has one, else create's default.
char16_t separator_in_use(const std::vector<EntryPlan>& plans) {
    for (const EntryPlan& plan : plans)
        for (char16_t unit : decode_name(plan.record))
            if (unit == u'/' || unit == u'\\') return unit;
    return u'\\';
}

// The outcome of comparing one file with its entry.
struct Comparison {
    bool same = false;
    bool older = false;  // the file's contents changed before the archive's last did
    // The file holds the first `held` of the `whole` bytes tolvane writes for the entry, and
    // no more: what an extraction cut short leaves.
    bool cut_off = false;
    std::uint64_t held = 0, whole = 0;
    ArchiveStatus archive = ArchiveStatus::ok;  // reading the entry failed
    int archive_error = 0;
    CreateResult files;  // reading the file failed
};

// What the comparisons need besides the entry and its file.
struct CompareContext {
    const std::string& root;
    platform::FileHandle archive;
    bool archive_time_known;
    std::int64_t archive_time;
};

// Compares the pieces of what tolvane writes for an entry, as they come, with the file's
// bytes, until they differ. Past the file's end only their count is taken: that is the work a
// file costs only when every byte it holds matched.
class PieceComparer {
public:
    PieceComparer(platform::FileHandle file, std::uint64_t length, unsigned char* buffer)
        : file_(file), length_(length), buffer_(buffer) {}

    // False when the file cannot be read.
    bool take(const unsigned char* data, std::size_t size) {
        const std::size_t overlap = at_ >= length_ ? 0 : static_cast<std::size_t>(std::min<std::uint64_t>(size, length_ - at_));
        for (std::size_t done = 0; !differs_ && done < overlap;) {
            const std::size_t want = std::min(overlap - done, EntryStream::read_piece);
            const std::int64_t got = platform::read_at(file_, at_ + done, buffer_, want);
            if (got < 0) return false;
            // A file that became shorter since its size was taken differs too.
            differs_ = got != static_cast<std::int64_t>(want) || std::memcmp(buffer_, data + done, want) != 0;
            done += want;
        }
        at_ += size;
        return true;
    }
    void restart() {
        at_ = 0;
        differs_ = false;
    }
    bool differs() const { return differs_; }
    bool past_the_file() const { return at_ > length_; }
    std::uint64_t taken() const { return at_; }

private:
    platform::FileHandle file_;
    std::uint64_t length_;
    unsigned char* buffer_;
    std::uint64_t at_ = 0;
    bool differs_ = false;
};

// Whether the file holds exactly the bytes tolvane writes for the entry, whatever its
// unpacked_size says, taken piece by piece from the entry's stream, or only the first of them.
// False on a failure to read either.
bool compare_with_entry(const CompareContext& context, const SourceFile& source, const EntryRecord& record,
                        EntryStream& stream, ByteBuffer& piece, Comparison& result) {
    platform::File file;
    std::int64_t size = 0;
    if (!open_sized(context.root, source, result.files, file, size)) return false;
    std::int64_t time = 0;
    result.older = context.archive_time_known && platform::modification_time(file.get(), time) &&
                   time < context.archive_time;
    const auto length = static_cast<std::uint64_t>(size);
    const std::uint64_t stored = payload_length(record);
    // A stream inflates to at most unpacked_size bytes; one that does not inflate is written
    // as stored. A longer file than either can be neither, nor the start of either.
    if (length > stored && (!is_compressed(record) || length > record.unpacked_size)) return true;
    // A file no longer than the stored bytes may be them, or their start, if the stream turns
    // out not to inflate.
    const bool may_be_stored = is_compressed(record) && length <= stored;

    PieceComparer comparer(file.get(), length, piece.reserve(EntryStream::read_piece));
    bool unreadable = false;
    const auto receive = [&](const unsigned char* data, std::size_t size) {
        if (comparer.differs()) return true;  // only learning whether the stream inflates
        if (!comparer.take(data, size)) {
            unreadable = true;
            return false;
        }
        if (comparer.differs()) return may_be_stored;
        // Stored bytes past the file's end need no reading: their count is the payload's.
        return is_compressed(record) || !comparer.past_the_file();
    };
    const StreamResult streamed = stream.run(context.archive, record, receive, [&] { comparer.restart(); });
    if (unreadable) {
        result.files.status = CreateStatus::file_unreadable;
        result.files.error = platform::last_error();
        return false;
    }
    if (streamed.status == StreamStatus::read_failed) {
        result.archive = ArchiveStatus::read_failed;
        result.archive_error = streamed.error;
        return false;
    }
    const bool whole_stream = streamed.status == StreamStatus::ok;
    const bool stored_cut = streamed.status == StreamStatus::stopped && !is_compressed(record);
    result.same = whole_stream && !comparer.differs() && comparer.taken() == length;
    result.cut_off = (whole_stream || stored_cut) && !comparer.differs() && comparer.past_the_file();
    result.held = length;
    result.whole = stored_cut ? stored : comparer.taken();
    return true;
}

// Compares entries with their files on a thread per processor, ahead of the caller, who
// takes the results in order while the new archive is being written. Each thread streams one
// entry at a time, so memory stays the same whatever the entries' sizes. Threads that cannot be
// started are done without, down to none, when the caller compares each entry itself; each
// thread has one file open at a time, and they stay within what the process may open.
class ComparePool {
public:
    ComparePool(const CompareContext& context, const std::vector<EntryPlan>& plans, std::vector<std::uint32_t> indices,
                TaskPool& pool)
        : context_(context), plans_(plans), indices_(std::move(indices)), results_(indices_.size()),
          done_(indices_.size(), false), tasks_(pool) {
        unsigned threads = static_cast<unsigned>(
            std::min<std::size_t>(tasks_.most_threads(), indices_.size() / 8 + 1));
        // Opening a file below the root takes a second descriptor for a moment: two for each
        // thread, and two kept for what the caller opens meanwhile.
        const std::size_t spare = platform::spare_descriptors();
        threads = static_cast<unsigned>(std::min<std::size_t>(threads, spare > 2 ? (spare - 2) / 2 : 0));
        while (workers_ < threads && tasks_.submit([this] { work(); })) ++workers_;
    }
    ~ComparePool() {
        stop_ = true;
        tasks_.take_back();
    }
    ComparePool(const ComparePool&) = delete;
    ComparePool& operator=(const ComparePool&) = delete;

    // The comparison of the k-th entry of `indices`.
    const Comparison& get(std::size_t k) {
        bool here = false;
        if (workers_ > 0) {
            std::unique_lock<std::mutex> lock(mutex_);
            done_cv_.wait(lock, [&] { return bool(done_[k]); });
            if (results_[k].files.status != CreateStatus::out_of_memory) return results_[k];
            lock.unlock();
            // Out of memory beside other threads: they stop, and their memory goes with them;
            // the caller compares this entry, and every later one not compared yet, itself.
            stop_ = true;
            tasks_.take_back();
            workers_ = 0;
            here = true;
        } else {
            here = !done_[k] || results_[k].files.status == CreateStatus::out_of_memory;
        }
        if (here) {
            results_[k] = Comparison{};
            if (!stream_) stream_.reset(new EntryStream);
            compare(k, *stream_, piece_);
        }
        return results_[k];
    }

private:
    void compare(std::size_t k, EntryStream& stream, ByteBuffer& piece) {
        const EntryPlan& plan = plans_[indices_[k]];
        Comparison& c = results_[k];
        try {
            compare_with_entry(context_, *plan.file, plan.record, stream, piece, c);
        } catch (const std::bad_alloc&) {
            c.files.status = CreateStatus::out_of_memory;
            c.files.path = join(context_.root, plan.file->relative);
        }
    }

    void work() {
        // Taken with the first entry, so that a thread without memory for it hands that entry
        // back as out of memory, as any comparison that runs short does.
        std::unique_ptr<EntryStream> stream;
        ByteBuffer piece;
        for (std::size_t k; !stop_ && (k = next_++) < indices_.size();) {
            try {
                if (!stream) stream.reset(new EntryStream);
            } catch (const std::bad_alloc&) {
                results_[k].files.status = CreateStatus::out_of_memory;
            }
            if (stream) compare(k, *stream, piece);
            {
                std::lock_guard<std::mutex> lock(mutex_);
                done_[k] = true;
            }
            done_cv_.notify_all();
        }
    }

    const CompareContext context_;
    const std::vector<EntryPlan>& plans_;
    const std::vector<std::uint32_t> indices_;
    std::vector<Comparison> results_;
    std::vector<bool> done_;  // guarded by mutex_
    std::mutex mutex_;
    std::condition_variable done_cv_;
    std::atomic<std::size_t> next_{0};
    std::atomic<bool> stop_{false};
    std::unique_ptr<EntryStream> stream_;  // the caller's, once no thread compares
    ByteBuffer piece_;
    unsigned workers_ = 0;  // handed to the pool, which runs each in its turn
    TaskPool::Tasks tasks_;
};

// Copies a replaced stored entry's file into the archive as it is, with the sizes spelling
// "stored" the way the entry did. False, with result's status set, when the file cannot be
// read as the walk found it.
bool copy_replacement(const UpdateOptions& options, const EntryPlan& plan, ArchiveWriter& writer,
                      UpdateResult& result, WriteStatus& status) {
    platform::File file;
    std::int64_t size = 0;
    if (!open_sized(options.directory, *plan.file, result.files, file, size)) return false;
    if (static_cast<std::uint64_t>(size) > field_limit) {
        result.files.status = CreateStatus::file_too_large;
        result.files.size = static_cast<std::uint64_t>(size);
        return false;
    }
    const auto n = static_cast<std::uint32_t>(size);
    EntryRecord fields;  // its data_offset 0 is where the copy starts in the file
    fields.stored_size = plan.record.stored_size == 0 ? 0 : n;
    fields.unpacked_size = plan.record.unpacked_size == 0 ? 0 : n;
    if (fields.stored_size == 0 && fields.unpacked_size == 0) fields.unpacked_size = n;
    status = writer.copy(file.get(), fields, decode_name(plan.record));
    if (status != WriteStatus::read_failed) return true;
    result.files.status = writer.copy_status() == platform::CopyStatus::source_ended ? CreateStatus::file_changed
                                                                                     : CreateStatus::file_unreadable;
    result.files.error = writer.error();
    return false;
}

CreateOptions packing(const UpdateOptions& options) {
    CreateOptions create;
    create.output = options.archive;
    create.directory = options.directory;
    create.level = options.level;
    create.threads = options.threads;
    return create;
}

// Writes one entry of the old archive into the new one, as the plan says. A replaced entry
// that stays compressed goes through create's pool, in pieces on every thread.
WriteStatus write_entry(const UpdateOptions& options, platform::FileHandle archive, std::uint64_t archive_size,
                        const EntryPlan& plan, ArchiveWriter& writer, TaskPool& threads, UpdateResult& result) {
    WriteStatus status = WriteStatus::ok;
    if (plan.replace && is_compressed(plan.record)) {
        const std::vector<SourceFile> file = {*plan.file};
        const std::vector<EntryName> name = {{NameStatus::ok, decode_name(plan.record), plan.path}};
        write_files({packing(options), file, name, {true}, &threads}, writer, result.files);
        return status;
    }
    if (plan.replace) {
        copy_replacement(options, plan, writer, result, status);
        return status;
    }
    const std::u16string name = decode_name(plan.record);
    if (payload_length(plan.record) != 0 && !payload_inside(plan.record, archive_size)) {
        // Its data is not in the archive to copy. At the last 32-bit offset it stays
        // outside, as any payload reaching past 4 GiB does in a smaller file.
        EntryRecord fields = plan.record;
        fields.data_offset = static_cast<std::uint32_t>(field_limit);
        return writer.add_record(fields, name);
    }
    status = writer.copy(archive, plan.record, name);
    if (status == WriteStatus::read_failed) {
        result.archive = ArchiveStatus::read_failed;
        result.archive_error = writer.error();
        return WriteStatus::ok;
    }
    return status;
}

// True when `key` or a directory on its way matches one of the patterns, as the walk of the
// tree passes them over.
bool excluded(const std::vector<std::string>& patterns, const std::string& key) {
    if (patterns.empty()) return false;
    for (std::size_t slash = key.find('/'); slash != std::string::npos; slash = key.find('/', slash + 1))
        if (matches_any(patterns, key.substr(0, slash))) return true;
    return matches_any(patterns, key);
}

// The guards against the wrong directory and against a table tolvane would stop at, before
// anything is compared or written. False, with the refusal set, when update must not go on.
bool pass_guards(const UpdateOptions& options, const std::vector<EntryPlan>& plans,
                 const std::vector<SourceFile>& added, UpdateResult& result) {
    for (const EntryPlan& plan : plans) {
        if (!plan.matched || plan.excluded || plan.the_archive) continue;
        ++result.matchable;
        if (plan.file) ++result.found;
        if (plan.remove) ++result.removing;
        if (plan.unextracted) ++result.unextracted;
    }
    result.old_entry_count = static_cast<std::uint32_t>(plans.size());
    result.adding = added.size();
    if (!options.force && result.matchable > 0 && result.found == 0) {
        result.refusal = UpdateRefusal::no_file_of_archive;
        return false;
    }
    // A directory that shares a few names with the archive by chance (readme.txt) but is
    // mostly something else: its other files would all be added.
    if (!options.force && result.found * 2 < result.matchable && result.adding > result.found) {
        result.refusal = UpdateRefusal::few_files_of_archive;
        return false;
    }
    if (!options.force && result.removing > 0 && result.removing * 2 > plans.size()) {
        result.refusal = UpdateRefusal::removes_most;
        return false;
    }

    // The new table as test would walk it: the entries kept, then the files added.
    PathRegistry registry;
    for (std::uint32_t i = 0; i < plans.size(); ++i) {
        const EntryPlan& plan = plans[i];
        if (!plan.remove && !plan.key.empty() && !stops_extraction(plan.state)) registry.add(split_key(plan.key), i);
    }
    for (const SourceFile& file : added) {
        EntryState state = EntryState::ok;
        std::uint32_t other = 0;
        registry.check(file.components, state, other);
        if (state != EntryState::path_conflict) continue;
        const EntryPlan& plan = plans[other];
        result.refusal = UpdateRefusal::would_stop;
        result.clash_path = join(options.directory, file.relative);
        result.clash_entry = UnmatchedEntry{};
        result.clash_entry.index = other;
        result.clash_entry.path = plan.path;
        result.clash_entry.state = plan.state;
        result.clash_entry_missing = plan.matched && !plan.file && !plan.excluded && !plan.the_archive;
        return false;
    }
    return true;
}

using Identity = std::pair<std::uint64_t, std::uint64_t>;

// The identity of what the file system opens for `components` below `root`, following no
// link on the way. False when no regular file is there.
bool identify_below(const std::string& root, const std::vector<std::string>& components, Identity& identity) {
    platform::NodeKind kind = platform::NodeKind::regular;
    platform::File file(platform::open_regular_below(root, components, kind));
    platform::FileIdentity found;
    if (!file.is_open() || !platform::file_identity(file.get(), found)) return false;
    identity = {found.device, found.number};
    return true;
}

// The relative path of the file tolvane.exe writes for an entry under a spelling of its own;
// empty when it writes none.
std::string ansi_key(const AnsiFate& fate) {
    return fate.kind == AnsiFate::respelt ? key_of(fate.spelling) : std::string();
}

// Matches the entries with the files by what the file system opens for each entry's path,
// never by comparing names: on Windows "data/ui.txt" reaches the file the walk found as
// "Data/ui.txt", and "LONG~3JE.TXT" the one it found as "longfilename_data.txt". Where the
// exact spelling reaches nothing, the file tolvane.exe wrote under the ANSI code page's
// spelling stands for the entry; where tolvane.exe would skip the entry, nothing does. Where
// the exact spelling reaches a file, the file of tolvane.exe's spelling beside it is a copy,
// not a new file. Entries whose paths reach one file are kept as they are, since an edit of
// it could be meant for any of them. Each entry a file stands for gets it; the files no entry
// reaches come back in `added`.
class Matching {
public:
    Matching(const UpdateOptions& options, std::vector<EntryPlan>& plans, const std::vector<SourceFile>& files)
        : options_(options), plans_(plans), files_(files), walked_as_(plans.size(), files.size()),
          identity_(plans.size()), reaches_(plans.size(), false) {
        for (std::size_t k = 0; k < files.size(); ++k) by_path_.emplace(files[k].relative, k);
        platform::FileIdentity archive_file;
        archive_known_ = platform::path_identity(options.archive, archive_file);
        archive_ = {archive_file.device, archive_file.number};
    }

    // What each entry's path opens: a file the walk found under that very path, or what the
    // system opens for it. Only a path that reaches a file under another name calls for the
    // identities of the walked files where the walk did not tell them (Windows), which
    // otherwise are told apart by their place in the walk.
    void reach_files() {
        for (std::uint32_t i = 0; i < plans_.size(); ++i) {
            EntryPlan& plan = plans_[i];
            if (plan.key.empty()) continue;
            if (plan.matched && excluded(options_.exclude, plan.key)) {
                plan.excluded = true;
                continue;
            }
            reaches_[i] = reach(i, plan.key);
            const std::string other = ansi_key(plan.ansi);
            if (reaches_[i]) {
                if (auto copy = by_path_.find(other); !other.empty() && copy != by_path_.end())
                    copies_.push_back({copy->second, i});
            } else if (plan.ansi.kind == AnsiFate::skipped) {
                plan.matched = false;  // neither extractor wrote a file for it
            } else {
                reaches_[i] = !other.empty() && reach(i, other);
            }
        }
    }

    // The files of tolvane.exe's spelling beside an entry's own, which no entry claims:
    // claimed now, and listed.
    void claim_copies(std::vector<bool>& claimed, std::vector<AnsiCopy>& copies) const {
        for (const auto& [file, entry] : copies_) {
            if (claimed[file]) continue;
            claimed[file] = true;
            copies.push_back({join(options_.directory, files_[file].relative), plans_[entry].path});
        }
    }

    // Groups the walked files by identity (several names for hard links), and the entries by
    // the identity they reach.
    void group() {
        std::vector<Identity> walked_identity(files_.size());
        for (std::size_t k = 0; k < files_.size(); ++k) {
            const SourceFile& file = files_[k];
            Identity& id = walked_identity[k];
            id = {file.identity.device, file.identity.number};
            // A place in the walk stands for no real file's identity.
            if (!file.identified && !(other_spellings_ && identify_below(options_.directory, file.components, id)))
                id = {UINT64_MAX, k};
            walked_[id].push_back(k);
        }
        for (std::uint32_t i = 0; i < plans_.size(); ++i) {
            if (!reaches_[i]) continue;
            if (walked_as_[i] < files_.size()) identity_[i] = walked_identity[walked_as_[i]];
            reached_[identity_[i]].push_back(i);
        }
    }

    // Gives each entry the file it stands alone for; `claimed` marks every walked file some
    // entry reaches.
    void assign(std::vector<std::uint32_t>& compared, std::vector<bool>& claimed) {
        for (const auto& [id, entries] : reached_) {
            const auto group = walked_.find(id);
            for (std::uint32_t i : entries) {
                const SourceFile* file = nullptr;
                if (group != walked_.end()) {
                    // Of several links to the file, the one spelt as the entry is, else the first.
                    const std::size_t pick = walked_as_[i] < files_.size() ? walked_as_[i] : group->second.front();
                    claimed[pick] = true;
                    file = &files_[pick];
                }
                if (plans_[i].matched) assign_one(i, id, entries, file, compared);
            }
        }
        std::sort(compared.begin(), compared.end());
    }

    bool reaches(std::uint32_t i) const { return reaches_[i]; }

private:
    bool reach(std::uint32_t i, const std::string& key) {
        if (auto found = by_path_.find(key); found != by_path_.end()) {
            walked_as_[i] = found->second;
            return true;
        }
        if (!identify_below(options_.directory, split_key(key), identity_[i])) return false;
        other_spellings_ = other_spellings_ || !(archive_known_ && identity_[i] == archive_);
        return true;
    }

    void assign_one(std::uint32_t i, const Identity& id, const std::vector<std::uint32_t>& entries,
                    const SourceFile* file, std::vector<std::uint32_t>& compared) {
        EntryPlan& plan = plans_[i];
        if (archive_known_ && id == archive_) {
            plan.the_archive = true;  // the walk left it out, however its path is spelt
        } else if (entries.size() > 1) {
            plan.matched = false;
            plan.shared = true;
            plan.other = entries[entries[0] == i ? 1 : 0];
        } else if (file) {
            plan.file = file;
            compared.push_back(i);
        } else {
            plan.excluded = true;  // there, but passed over by the walk: kept as it is
        }
    }

    const UpdateOptions& options_;
    std::vector<EntryPlan>& plans_;
    const std::vector<SourceFile>& files_;
    std::unordered_map<std::string, std::size_t> by_path_;  // one path opens one file
    bool archive_known_ = false;
    Identity archive_;
    std::vector<std::size_t> walked_as_;  // by entry: the walked file of its path, or files.size()
    std::vector<Identity> identity_;      // by entry: what its path opens, when not walked_as_
    std::vector<bool> reaches_;
    std::vector<std::pair<std::size_t, std::uint32_t>> copies_;  // walked file, entry
    bool other_spellings_ = false;
    std::map<Identity, std::vector<std::size_t>> walked_;
    std::map<Identity, std::vector<std::uint32_t>> reached_;
};

void match_files(const UpdateOptions& options, std::vector<EntryPlan>& plans, const std::vector<SourceFile>& files,
                 std::vector<std::uint32_t>& compared, std::vector<SourceFile>& added, std::vector<AnsiCopy>& copies) {
    Matching matching(options, plans, files);
    matching.reach_files();
    matching.group();
    std::vector<bool> claimed(files.size(), false);
    matching.assign(compared, claimed);
    matching.claim_copies(claimed, copies);
    for (std::uint32_t i = 0; i < plans.size(); ++i) {
        EntryPlan& plan = plans[i];
        if (plan.matched && !plan.excluded && !matching.reaches(i)) plan.remove = options.remove_missing;
    }
    for (std::size_t k = 0; k < files.size(); ++k)
        if (!claimed[k]) added.push_back(files[k]);
}

// An entry whose path, or a directory on its way, is a link or another node the walk passes
// over has not gone: it is kept as it is and never removed.
void keep_behind_skipped(const UpdateOptions& options, const std::vector<SkippedNode>& skipped,
                         std::vector<EntryPlan>& plans) {
    std::unordered_set<std::string> passed;
    for (const SkippedNode& node : skipped)
        if (node.reason == SkipReason::symbolic_link || node.reason == SkipReason::not_regular) passed.insert(node.path);
    if (passed.empty()) return;
    for (EntryPlan& plan : plans) {
        if (!plan.matched || plan.file || plan.excluded || plan.the_archive) continue;
        bool behind = passed.count(join(options.directory, plan.key)) > 0;
        for (std::size_t slash = plan.key.find('/'); !behind && slash != std::string::npos;
             slash = plan.key.find('/', slash + 1))
            behind = passed.count(join(options.directory, plan.key.substr(0, slash))) > 0;
        if (behind) {
            plan.excluded = true;
            plan.remove = false;
        }
    }
}

// The folder `key` is in: "" for the directory's own files.
std::string folder_of(const std::string& key) {
    const std::size_t slash = key.rfind('/');
    return slash == std::string::npos ? std::string() : key.substr(0, slash);
}

// An entry whose file is gone together with its folder was never extracted (a part of the
// archive was, or a few of its folders): --remove-missing keeps it unless forced. A folder is
// there under the entry's spelling or under tolvane.exe's.
void keep_unextracted(const UpdateOptions& options, const std::vector<std::string>& folders,
                      std::vector<EntryPlan>& plans) {
    if (!options.remove_missing || options.force) return;
    std::unordered_set<std::string> present = {""};
    for (const std::string& folder : folders) present.insert(folded(folder));
    for (EntryPlan& plan : plans) {
        if (!plan.remove || present.count(folded(folder_of(plan.key)))) continue;
        const std::string other = ansi_key(plan.ansi);
        if (!other.empty() && present.count(folded(folder_of(other)))) continue;
        plan.remove = false;
        plan.unextracted = true;
    }
}

// The new archive, begun at the first change and written while the comparisons run ahead.
class Rewrite {
public:
    Rewrite(const UpdateOptions& options, platform::FileHandle archive, std::uint64_t archive_size,
            const std::vector<EntryPlan>& plans, TaskPool& threads, UpdateResult& result)
        : options_(options), archive_(archive), archive_size_(archive_size), plans_(plans), threads_(threads),
          result_(result) {}

    // Shared by the comparisons and the compressor, which run at once.
    TaskPool& threads() { return threads_; }

    // Writes the entries of the old archive before `end` that are not written yet. False,
    // with the failure in the result, when something cannot be read or written.
    bool write_until(std::uint32_t end) {
        if (!writer_) {
            // A file its owner may not write is not replaced, though its directory would let a
            // new one take its place.
            if (!platform::File(platform::open_for_writing(options_.archive)).is_open()) {
                note_write(WriteStatus::write_failed, platform::last_error(), options_.archive, result_.files);
                return false;
            }
            if (!out_.open(options_.archive)) {
                note_write(WriteStatus::write_failed, out_.error(), options_.archive, result_.files);
                return false;
            }
            writer_ = std::make_unique<ArchiveWriter>(out_.get());
        }
        for (; written_ < end; ++written_) {
            const EntryPlan& plan = plans_[written_];
            if (plan.remove) continue;
            const WriteStatus status = write_entry(options_, archive_, archive_size_, plan, *writer_, threads_, result_);
            if (!result_.ok() || !note_write(status, writer_->error(), options_.archive, result_.files)) return false;
        }
        return true;
    }

    // Adds the files, finishes the archive and puts it in place of the old one, which
    // `archive` holds open until then.
    bool finish(const std::vector<SourceFile>& added, const std::vector<EntryName>& names, platform::File& archive,
                const std::function<void(const UpdateProgress&)>& progress) {
        if (!write_until(static_cast<std::uint32_t>(plans_.size()))) return false;
        UpdateProgress wrote{true, 0, 0};
        for (const SourceFile& file : added) wrote.bytes_total += file.size;
        const std::uint64_t start = writer_->size();
        const auto report = [&](const CreateProgress&) {
            wrote.bytes_done = writer_->size() - start;
            if (progress) progress(wrote);
        };
        if (!write_files({packing(options_), added, names, {}, &threads_}, *writer_, result_.files, report)) return false;
        const WriteStatus finished = writer_->finish();
        if (!note_write(finished, writer_->error(), options_.archive, result_.files)) return false;
        // Nothing reads the old archive any more; Windows cannot put the new one in its place
        // while it is open.
        archive.close();
        if (!out_.commit()) {
            note_write(WriteStatus::write_failed, out_.error(), options_.archive, result_.files);
            return false;
        }
        result_.files.path = options_.archive;
        result_.entry_count = writer_->entry_count();
        result_.archive_size = writer_->size();
        return true;
    }

private:
    const UpdateOptions& options_;
    platform::FileHandle archive_;
    std::uint64_t archive_size_;
    const std::vector<EntryPlan>& plans_;
    TaskPool& threads_;
    UpdateResult& result_;
    TemporaryArchive out_;
    std::unique_ptr<ArchiveWriter> writer_;
    std::uint32_t written_ = 0;
};

// Compares every matched entry with its file, on the pool, and notes in table order what
// becomes of each entry; from the first change on, `rewrite` writes behind. False, with the
// failure in `result`, when an entry or a file cannot be read or the archive written.
bool compare_files(const UpdateOptions& options, platform::FileHandle archive, std::vector<EntryPlan>& plans,
                   const std::vector<std::uint32_t>& compared, Rewrite& rewrite, UpdateResult& result,
                   const std::function<void(const UpdateProgress&)>& progress) {
    UpdateProgress done;
    for (std::uint32_t i : compared) done.bytes_total += plans[i].file->size;
    CompareContext context{options.directory, archive, false, 0};
    context.archive_time_known = platform::modification_time(archive, context.archive_time);
    ComparePool comparisons(context, plans, compared, rewrite.threads());
    bool changing = false;
    for (std::uint32_t i = 0, next = 0; i < plans.size(); ++i) {
        EntryPlan& plan = plans[i];
        const std::string path = join(options.directory, plan.file ? plan.file->relative : plan.key);
        if (!plan.matched || plan.the_archive) {
            const bool ansi_skip = plan.ansi.kind == AnsiFate::skipped && !plan.the_archive && !plan.shared;
            result.unmatched.push_back({i, plan.path, plan.state, plan.other, plan.the_archive, plan.shared,
                                        ansi_skip ? plan.ansi.verdict : Verdict::written, plan.ansi.spelling});
        } else if (plan.excluded) {
            // not looked at, so kept as it is
        } else if (!plan.file) {
            const UpdateAction action = plan.remove        ? UpdateAction::removed
                                        : plan.unextracted ? UpdateAction::kept_unextracted
                                                           : UpdateAction::missing;
            result.changes.push_back({action, path, plan.path});
            changing = changing || plan.remove;
        } else {
            const Comparison& c = comparisons.get(next++);
            done.bytes_done += plan.file->size;
            if (progress) progress(done);
            if (c.archive != ArchiveStatus::ok || c.files.status != CreateStatus::ok) {
                result.archive = c.archive;
                result.archive_error = c.archive_error;
                result.files.status = c.files.status;
                result.files.path = c.files.path;
                result.files.error = c.files.error;
                result.files.skip_reason = c.files.skip_reason;
                return false;
            }
            // A file older than the archive was not written by an extraction of it.
            if (!c.same && c.older && !options.older) {
                result.changes.push_back({UpdateAction::kept_older, path, plan.path});
            } else if (!c.same && c.cut_off && !c.older && !options.force) {
                result.changes.push_back({UpdateAction::kept_cut_off, path, plan.path, c.held, c.whole});
            } else if (!c.same) {
                plan.replace = true;
                changing = true;
                result.changes.push_back({UpdateAction::replaced, path, plan.path});
            }
        }
        if (changing && !options.dry_run && !rewrite.write_until(i + 1)) return false;
    }
    return true;
}

void update(const UpdateOptions& options, UpdateResult& result,
            const std::function<void(const UpdateProgress&)>& progress) {
    platform::File archive;
    ArchiveDirectory directory;
    if (!check_output(options.archive, true, result.files)) return;
    result.archive = open_archive(options.archive, archive, directory, result.archive_error, result.archive_format);
    if (result.archive != ArchiveStatus::ok) return;
    std::vector<EntryPlan> plans = plan_entries(archive.get(), directory);

    std::vector<SourceFile> files;
    std::vector<std::string> folders;
    if (!collect_files(options.directory, options.archive, options.exclude, files, result.files, &folders)) return;
    std::vector<std::uint32_t> compared;
    std::vector<SourceFile> added;
    match_files(options, plans, files, compared, added, result.ansi_copies);
    keep_behind_skipped(options, result.files.skipped, plans);
    keep_unextracted(options, folders, plans);
    std::vector<EntryName> added_names;
    if (!name_files(options.directory, added, separator_in_use(plans), added_names, result.files)) return;
    if (!pass_guards(options, plans, added, result)) return;

    TaskPool threads(options.threads);
    Rewrite rewrite(options, archive.get(), directory.file_size, plans, threads, result);
    if (!compare_files(options, archive.get(), plans, compared, rewrite, result, progress)) return;
    for (const SourceFile& file : added)
        result.changes.push_back({UpdateAction::added, join(options.directory, file.relative), {}});
    bool changing = !added.empty();
    for (const EntryPlan& plan : plans) changing = changing || plan.replace || plan.remove;
    // Without a change nothing is written: the archive stays the same file byte for byte.
    if (!changing) result.entry_count = static_cast<std::uint32_t>(plans.size());
    if (options.dry_run || !changing) return;
    rewrite.finish(added, added_names, archive, progress);
}

}  // namespace

UpdateResult update_archive(const UpdateOptions& options,
                            const std::function<void(const UpdateProgress&)>& progress) {
    UpdateResult result;
    try {
        update(options, result, progress);
    } catch (const std::bad_alloc&) {
        result.files.status = CreateStatus::out_of_memory;
        if (result.files.path.empty()) result.files.path = options.archive;
    }
    return result;
}
