// update.cpp - matching entries with files, comparing them, and writing the updated archive.
#include "update.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <cstring>
#include <thread>
#include <memory>
#include <new>
#include <system_error>
#include <unordered_map>
#include <unordered_set>

#include "archive_writer.h"
#include "entry_stream.h"
#include "path_patterns.h"

namespace {

struct EntryPlan {
    EntryRecord record;       // its name points into the directory's table
    std::string key;          // the relative path, components joined by "/"; empty: claims none
    EntryState state = EntryState::ok;
    std::uint32_t other = 0;
    OutputPath path;
    bool matched = false;     // the only entry written to `key`, and written as it is named
    bool excluded = false;    // `key` or a directory on its way matches an exclude pattern
    bool the_archive = false; // its file is the archive being updated
    const SourceFile* file = nullptr;
    bool remove = false;
    bool replace = false;
};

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
            bool names_a_file = false;
            for (const std::string& part : resolved_components(e.path, names_a_file))
                plan.key += plan.key.empty() ? part : "/" + part;
        }
        plans.push_back(std::move(plan));
    });

    // A path written by two entries holds the later one's bytes, but an edit of it could be
    // meant for either: neither is matched.
    std::unordered_map<std::string, std::uint32_t> first_claim;
    for (std::uint32_t i = 0; i < plans.size(); ++i) {
        if (plans[i].key.empty()) continue;
        auto [it, inserted] = first_claim.emplace(plans[i].key, i);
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

// Whether the file holds exactly the bytes tolvane writes for the entry, whatever its
// unpacked_size says, taken piece by piece from the entry's stream. False on a failure to
// read either.
bool compare_with_entry(const CompareContext& context, const SourceFile& source, const EntryRecord& record,
                        EntryStream& stream, ByteBuffer& piece, Comparison& result) {
    platform::File file(open_source(context.root, source, result.files));
    if (!file.is_open()) return false;
    const std::int64_t size = platform::file_size(file.get());
    if (size < 0) {
        result.files.status = CreateStatus::file_unreadable;
        result.files.error = platform::last_error();
        return false;
    }
    std::int64_t time = 0;
    result.older = context.archive_time_known && platform::modification_time(file.get(), time) &&
                   time < context.archive_time;
    const auto length = static_cast<std::uint64_t>(size);
    const std::uint64_t stored = payload_length(record);
    // A stream inflates to at most unpacked_size bytes; one that does not inflate is written
    // as stored.
    if (length != stored && (!is_compressed(record) || length > record.unpacked_size)) return true;
    // A file as long as the stored bytes may be them, if the stream turns out not to inflate.
    const bool may_be_stored = is_compressed(record) && length == stored;

    unsigned char* buffer = piece.reserve(EntryStream::read_piece);
    std::uint64_t at = 0;
    bool differs = false, unreadable = false;
    const auto receive = [&](const unsigned char* data, std::size_t size) {
        if (differs) return true;  // only learning whether the stream inflates
        if (size > length - at) differs = true;
        for (std::size_t done = 0; !differs && done < size;) {
            const std::size_t want = std::min(size - done, EntryStream::read_piece);
            const std::int64_t got = platform::read_at(file.get(), at + done, buffer, want);
            if (got < 0) {
                unreadable = true;
                result.files.status = CreateStatus::file_unreadable;
                result.files.error = platform::last_error();
                return false;
            }
            // A file that became shorter since its size was taken differs too.
            differs = got != static_cast<std::int64_t>(want) || std::memcmp(buffer, data + done, want) != 0;
            done += want;
        }
        at += size;
        return !differs || may_be_stored;
    };
    const StreamResult streamed = stream.run(context.archive, record, receive, [&] {
        at = 0;
        differs = false;
    });
    if (unreadable) return false;
    if (streamed.status == StreamStatus::read_failed) {
        result.archive = ArchiveStatus::read_failed;
        result.archive_error = streamed.error;
        return false;
    }
    result.same = streamed.status == StreamStatus::ok && !differs && at == length;
    return true;
}

// Compares entries with their files on a thread per processor, ahead of the caller, who
// takes the results in order while the new archive is being written. Each thread streams one
// entry at a time, so memory stays the same whatever the entries' sizes.
class ComparePool {
public:
    ComparePool(const CompareContext& context, const std::vector<EntryPlan>& plans, std::vector<std::uint32_t> indices,
                unsigned threads)
        : context_(context), plans_(plans), indices_(std::move(indices)), results_(indices_.size()),
          done_(indices_.size(), false) {
        if (threads == 0) threads = std::max(1u, std::thread::hardware_concurrency());
        threads = std::min<unsigned>(threads, static_cast<unsigned>(indices_.size() / 8 + 1));
        for (unsigned t = 0; t < threads; ++t) {
            try {
                threads_.emplace_back([this] { work(); });
            } catch (const std::system_error&) {
                break;  // the threads started so far do the comparing; with none, get() does
            } catch (const std::bad_alloc&) {
                break;
            }
        }
    }
    ~ComparePool() {
        stop_ = true;
        for (std::thread& t : threads_) t.join();
    }
    ComparePool(const ComparePool&) = delete;
    ComparePool& operator=(const ComparePool&) = delete;

    // The comparison of the k-th entry of `indices`.
    const Comparison& get(std::size_t k) {
        if (threads_.empty()) {
            if (!own_stream_) own_stream_ = std::make_unique<EntryStream>();
            for (std::size_t j; (j = next_) <= k; ++next_) compare(j, *own_stream_, own_piece_);
            return results_[k];
        }
        std::unique_lock<std::mutex> lock(mutex_);
        done_cv_.wait(lock, [&] { return bool(done_[k]); });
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
        EntryStream stream;
        ByteBuffer piece;
        for (std::size_t k; !stop_ && (k = next_++) < indices_.size();) {
            compare(k, stream, piece);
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
    std::vector<std::thread> threads_;
    std::unique_ptr<EntryStream> own_stream_;  // for comparing on the caller's thread
    ByteBuffer own_piece_;
};

// Copies a replaced stored entry's file into the archive as it is, with the sizes spelling
// "stored" the way the entry did. False, with result's status set, when the file cannot be
// read as the walk found it.
bool copy_replacement(const UpdateOptions& options, const EntryPlan& plan, ArchiveWriter& writer,
                      UpdateResult& result, WriteStatus& status) {
    platform::File file(open_source(options.directory, *plan.file, result.files));
    if (!file.is_open()) return false;
    const std::int64_t size = platform::file_size(file.get());
    if (size < 0) {
        result.files.status = CreateStatus::file_unreadable;
        result.files.error = platform::last_error();
        return false;
    }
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
                        const EntryPlan& plan, ArchiveWriter& writer, UpdateResult& result) {
    WriteStatus status = WriteStatus::ok;
    if (plan.replace && is_compressed(plan.record)) {
        const std::vector<SourceFile> file = {*plan.file};
        const std::vector<EntryName> name = {{NameStatus::ok, decode_name(plan.record), plan.path}};
        write_files({packing(options), file, name, {true}}, writer, result.files);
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

std::vector<std::string> split_key(const std::string& key) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (std::size_t slash; (slash = key.find('/', start)) != std::string::npos; start = slash + 1)
        parts.push_back(key.substr(start, slash - start));
    parts.push_back(key.substr(start));
    return parts;
}

// The guards against the wrong directory and against a table tolvane would stop at, before
// anything is compared or written. False, with the refusal set, when update must not go on.
bool pass_guards(const UpdateOptions& options, const std::vector<EntryPlan>& plans,
                 const std::vector<SourceFile>& added, UpdateResult& result) {
    std::size_t matchable = 0, found = 0;
    for (const EntryPlan& plan : plans) {
        if (!plan.matched || plan.excluded || plan.the_archive) continue;
        ++matchable;
        if (plan.file) ++found;
        if (plan.remove) ++result.removing;
    }
    result.old_entry_count = static_cast<std::uint32_t>(plans.size());
    result.adding = added.size();
    if (!options.force && matchable > 0 && found == 0) {
        result.refusal = UpdateRefusal::no_file_of_archive;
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
        result.clash_entry = {other, plan.path, plan.state, 0, false};
        result.clash_entry_missing = plan.matched && !plan.file && !plan.excluded && !plan.the_archive;
        return false;
    }
    return true;
}

// Matches the entries with the files: each entry a file stands for gets it, and the files no
// entry claims come back in `added`. The match is by relative path, byte for byte; this is
// where a match by what the file system opens for the entry's path would go.
void match_files(const UpdateOptions& options, std::vector<EntryPlan>& plans, const std::vector<SourceFile>& files,
                 std::vector<std::uint32_t>& compared, std::vector<SourceFile>& added) {
    std::unordered_map<std::string, const SourceFile*> by_path;
    for (const SourceFile& file : files) by_path.emplace(file.relative, &file);
    std::unordered_map<std::string, bool> claimed;
    for (std::uint32_t i = 0; i < plans.size(); ++i) {
        EntryPlan& plan = plans[i];
        if (!plan.key.empty()) claimed[plan.key] = true;
        if (!plan.matched) continue;
        if (excluded(options.exclude, plan.key)) {
            plan.excluded = true;
            continue;
        }
        if (auto found = by_path.find(plan.key); found != by_path.end()) {
            plan.file = found->second;
            compared.push_back(i);
            continue;
        }
        // The walk leaves the archive out, however its path is spelt; its entry stays.
        plan.the_archive = platform::same_file(join(options.directory, plan.key), options.archive);
        plan.remove = options.remove_missing && !plan.the_archive;
    }
    for (const SourceFile& file : files)
        if (!claimed.count(file.relative)) added.push_back(file);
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

// The new archive, begun at the first change and written while the comparisons run ahead.
class Rewrite {
public:
    Rewrite(const UpdateOptions& options, platform::FileHandle archive, std::uint64_t archive_size,
            const std::vector<EntryPlan>& plans, UpdateResult& result)
        : options_(options), archive_(archive), archive_size_(archive_size), plans_(plans), result_(result) {}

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
            const WriteStatus status = write_entry(options_, archive_, archive_size_, plan, *writer_, result_);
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
        if (!write_files({packing(options_), added, names}, *writer_, result_.files, report)) return false;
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
    ComparePool comparisons(context, plans, compared, options.threads);
    bool changing = false;
    for (std::uint32_t i = 0, next = 0; i < plans.size(); ++i) {
        EntryPlan& plan = plans[i];
        const std::string path = join(options.directory, plan.key);
        if (!plan.matched || plan.the_archive) {
            result.unmatched.push_back({i, plan.path, plan.state, plan.other, plan.the_archive});
        } else if (plan.excluded) {
            // not looked at, so kept as it is
        } else if (!plan.file) {
            result.changes.push_back({plan.remove ? UpdateAction::removed : UpdateAction::missing, path, plan.path});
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
            if (!c.same && c.older && !options.older) {
                result.changes.push_back({UpdateAction::kept_older, path, plan.path});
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
    if (!check_output(options.archive, result.files)) return;
    result.archive = open_archive(options.archive, archive, directory, result.archive_error);
    if (result.archive != ArchiveStatus::ok) return;
    std::vector<EntryPlan> plans = plan_entries(archive.get(), directory);

    std::vector<SourceFile> files;
    if (!collect_files(options.directory, options.archive, options.exclude, files, result.files)) return;
    std::vector<std::uint32_t> compared;
    std::vector<SourceFile> added;
    match_files(options, plans, files, compared, added);
    keep_behind_skipped(options, result.files.skipped, plans);
    std::vector<EntryName> added_names;
    if (!name_files(options.directory, added, separator_in_use(plans), added_names, result.files)) return;
    if (!pass_guards(options, plans, added, result)) return;

    Rewrite rewrite(options, archive.get(), directory.file_size, plans, result);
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
