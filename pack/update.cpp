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
#include <unordered_map>

#include "archive_writer.h"
#include "entry.h"
#include "pool.h"

namespace {

struct EntryPlan {
    EntryRecord record;       // its name points into the directory's table
    std::string key;          // the relative path, components joined by "/"; empty: claims none
    EntryState state = EntryState::ok;
    std::uint32_t other = 0;
    OutputPath path;
    bool matched = false;     // the only entry written to `key`, and written as it is named
    const SourceFile* file = nullptr;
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
        switch (e.state) {
            case EntryState::name_too_long:
            case EntryState::outside_directory:
            case EntryState::payload_outside:
            case EntryState::not_a_file_name:
            case EntryState::component_too_long:
                break;  // no file of its own
            default: {
                bool names_a_file = false;
                std::vector<std::string> parts = resolved_components(e.path, names_a_file);
                for (const std::string& part : parts) plan.key += plan.key.empty() ? part : "/" + part;
                break;
            }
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
    ArchiveStatus archive = ArchiveStatus::ok;  // reading the entry failed
    int archive_error = 0;
    CreateResult files;  // reading the file failed
};

// Whether the file holds exactly the bytes the entry extracts to.
bool same_as_entry(const std::string& root, const SourceFile& source, platform::FileHandle archive,
                   std::uint64_t archive_size, const EntryRecord& record, EntryLoader& loader,
                   ByteBuffer& piece, Comparison& result, bool& same) {
    platform::File file(open_source(root, source, result.files));
    if (!file.is_open()) return false;
    std::int64_t size = platform::file_size(file.get());
    if (size < 0) {
        result.files.status = CreateStatus::file_unreadable;
        result.files.error = platform::last_error();
        return false;
    }
    // A compressed entry extracts to its unpacked_size, or to its stored bytes when the stream
    // does not inflate; any other size cannot match.
    const auto length = static_cast<std::uint64_t>(size);
    if (length != record.unpacked_size && length != payload_length(record)) {
        same = false;
        return true;
    }
    EntryOutput output;
    if (loader.load(archive, archive_size, record, output) != LoadStatus::ok) {
        result.archive = ArchiveStatus::read_failed;
        result.archive_error = loader.error();
        return false;
    }
    same = output.size == length;
    constexpr std::size_t piece_size = 1 << 20;
    unsigned char* buffer = piece.reserve(piece_size);
    for (std::uint64_t done = 0; same && done < length;) {
        const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(piece_size, length - done));
        std::int64_t got = platform::read_at(file.get(), done, buffer, want);
        if (got < 0) {
            result.files.status = CreateStatus::file_unreadable;
            result.files.error = platform::last_error();
            return false;
        }
        if (got == 0) {
            same = false;  // it became shorter since its size was taken
            break;
        }
        same = std::memcmp(buffer, output.data + done, static_cast<std::size_t>(got)) == 0;
        done += static_cast<std::uint64_t>(got);
    }
    return true;
}

// Compares entries with their files on a thread per processor, ahead of the caller, who
// takes the results in order while the new archive is being written. Threads that cannot be
// started are done without, down to none, when the caller compares each entry itself; each
// thread has one file open at a time, and they stay within what the process may open.
class ComparePool {
public:
    ComparePool(const std::string& root, platform::FileHandle archive, std::uint64_t archive_size,
                const std::vector<EntryPlan>& plans, std::vector<std::uint32_t> indices, unsigned threads)
        : root_(root), archive_(archive), archive_size_(archive_size), plans_(plans), indices_(std::move(indices)),
          results_(indices_.size()), done_(indices_.size(), false) {
        if (threads == 0) threads = std::max(1u, std::thread::hardware_concurrency());
        threads = std::min<unsigned>(threads, static_cast<unsigned>(indices_.size() / 8 + 1));
        // Opening a file below the root takes a second descriptor for a moment: two for each
        // thread, and two kept for what the caller opens meanwhile.
        const std::size_t spare = platform::spare_descriptors();
        threads = static_cast<unsigned>(std::min<std::size_t>(threads, spare > 2 ? (spare - 2) / 2 : 0));
        threads_.start(threads, [this](std::size_t) { work(); });
    }
    ~ComparePool() {
        stop_ = true;
        threads_.join();
    }
    ComparePool(const ComparePool&) = delete;
    ComparePool& operator=(const ComparePool&) = delete;

    // The comparison of the k-th entry of `indices`.
    const Comparison& get(std::size_t k) {
        bool here = large(k);
        if (!here && threads_.size() > 0) {
            std::unique_lock<std::mutex> lock(mutex_);
            done_cv_.wait(lock, [&] { return bool(done_[k]); });
            if (results_[k].files.status != CreateStatus::out_of_memory) return results_[k];
            lock.unlock();
            // Out of memory beside other threads: they stop, and their memory goes with them;
            // the caller compares this entry, and every later one not compared yet, itself.
            stop_ = true;
            threads_.join();
            here = true;
        } else if (!here) {
            here = !done_[k] || results_[k].files.status == CreateStatus::out_of_memory;
        }
        if (here) {
            results_[k] = Comparison{};
            compare(k, loader_, piece_);
        }
        return results_[k];
    }

private:
    // Entries held whole beyond this size are compared by the caller, one at a time.
    static constexpr std::uint64_t parallel_limit = 32 << 20;

    bool large(std::size_t k) const {
        const EntryRecord& r = plans_[indices_[k]].record;
        return std::max<std::uint64_t>(payload_length(r), r.unpacked_size) > parallel_limit;
    }

    void compare(std::size_t k, EntryLoader& loader, ByteBuffer& piece) {
        const EntryPlan& plan = plans_[indices_[k]];
        Comparison& c = results_[k];
        try {
            same_as_entry(root_, *plan.file, archive_, archive_size_, plan.record, loader, piece, c, c.same);
        } catch (const std::bad_alloc&) {
            c.files.status = CreateStatus::out_of_memory;
            c.files.path = join(root_, plan.file->relative);
        }
    }

    void work() {
        EntryLoader loader;
        ByteBuffer piece;
        for (std::size_t k; !stop_ && (k = next_++) < indices_.size();) {
            if (large(k)) continue;
            compare(k, loader, piece);
            {
                std::lock_guard<std::mutex> lock(mutex_);
                done_[k] = true;
            }
            done_cv_.notify_all();
        }
    }

    const std::string& root_;
    platform::FileHandle archive_;
    std::uint64_t archive_size_;
    const std::vector<EntryPlan>& plans_;
    const std::vector<std::uint32_t> indices_;
    std::vector<Comparison> results_;
    std::vector<bool> done_;  // guarded by mutex_
    std::mutex mutex_;
    std::condition_variable done_cv_;
    std::atomic<std::size_t> next_{0};
    std::atomic<bool> stop_{false};
    EntryLoader loader_;  // the caller's, for large entries
    ByteBuffer piece_;
    ThreadGroup threads_;
};

// The payload for a replaced entry: compressed stays compressed, and a stored entry keeps the
// way its sizes spell "stored".
Payload replacement(const EntryRecord& original, const unsigned char* contents, std::size_t size,
                    int level, PayloadPacker& packer) {
    if (is_compressed(original)) return packer.compress(contents, size, level);
    const auto n = static_cast<std::uint32_t>(size);
    Payload stored{contents, size, n, n, false};
    if (original.stored_size == 0) stored.stored_size = 0;
    else if (original.unpacked_size == 0) stored.unpacked_size = 0;
    return stored;
}

// Writes one entry of the old archive into the new one, as the plan says.
WriteStatus write_entry(const UpdateOptions& options, platform::FileHandle archive, const EntryPlan& plan,
                        ArchiveWriter& writer, ByteBuffer& contents, PayloadPacker& packer, UpdateResult& result) {
    const std::u16string name = decode_name(plan.record);
    if (plan.replace) {
        std::size_t size = 0;
        if (!read_source(options.directory, *plan.file, contents, size, result.files)) return WriteStatus::ok;
        return writer.add(name, replacement(plan.record, contents.data(), size, options.level, packer));
    }
    if (plan.state == EntryState::payload_outside) {
        // Its data is not in the archive to copy. At the last 32-bit offset it stays
        // outside, as any payload reaching past 4 GiB does in a smaller file.
        EntryRecord fields = plan.record;
        fields.data_offset = static_cast<std::uint32_t>(field_limit);
        return writer.add_record(fields, name);
    }
    const WriteStatus status = writer.copy(archive, plan.record, name);
    if (status == WriteStatus::read_failed) {
        result.archive = ArchiveStatus::read_failed;
        result.archive_error = writer.error();
        return WriteStatus::ok;
    }
    return status;
}

void update(const UpdateOptions& options, UpdateResult& result) {
    platform::File archive;
    ArchiveDirectory directory;
    if (!check_output(options.archive, result.files)) return;
    result.archive = open_archive(options.archive, archive, directory, result.archive_error);
    if (result.archive != ArchiveStatus::ok) return;
    std::vector<EntryPlan> plans = plan_entries(archive.get(), directory);

    std::vector<SourceFile> files;
    if (!collect_files(options.directory, options.archive, {}, files, result.files)) return;
    std::unordered_map<std::string, const SourceFile*> by_path;
    for (const SourceFile& file : files) by_path.emplace(file.relative, &file);

    std::unordered_map<std::string, bool> claimed;
    std::vector<std::uint32_t> compared;
    for (std::uint32_t i = 0; i < plans.size(); ++i) {
        EntryPlan& plan = plans[i];
        if (!plan.key.empty()) claimed[plan.key] = true;
        if (!plan.matched) continue;
        auto found = by_path.find(plan.key);
        if (found == by_path.end()) continue;
        plan.file = found->second;
        compared.push_back(i);
    }
    std::vector<SourceFile> added;
    for (const SourceFile& file : files)
        if (!claimed.count(file.relative)) added.push_back(file);
    std::vector<EntryName> added_names;
    if (!name_files(options.directory, added, separator_in_use(plans), added_names, result.files)) return;

    // Once the first change is found, the new archive is begun and then written while the
    // comparisons run ahead. Without a change nothing is written: the archive stays the same
    // file byte for byte.
    ComparePool comparisons(options.directory, archive.get(), directory.file_size, plans, compared, options.threads);
    TemporaryArchive out;
    std::unique_ptr<ArchiveWriter> writer;
    ByteBuffer contents;
    PayloadPacker packer;
    std::uint32_t written = 0;  // entries of the old archive dealt with
    auto write_until = [&](std::uint32_t end) {
        if (!writer) {
            if (!out.open(options.archive)) {
                note_write(WriteStatus::write_failed, out.error(), options.archive, result.files);
                return false;
            }
            writer = std::make_unique<ArchiveWriter>(out.get());
        }
        for (; written < end; ++written) {
            const EntryPlan& plan = plans[written];
            if (plan.matched && !plan.file && options.remove_missing) continue;
            const WriteStatus status = write_entry(options, archive.get(), plan, *writer, contents, packer, result);
            if (!result.ok() || !note_write(status, writer->error(), options.archive, result.files)) return false;
        }
        return true;
    };
    bool changing = false;
    for (std::uint32_t i = 0, next = 0; i < plans.size(); ++i) {
        EntryPlan& plan = plans[i];
        const std::string path = join(options.directory, plan.key);
        if (!plan.matched) {
            result.unmatched.push_back({i, plan.path, plan.state, plan.other});
        } else if (!plan.file) {
            result.changes.push_back({options.remove_missing ? UpdateAction::removed : UpdateAction::missing, path});
            changing = changing || options.remove_missing;
        } else {
            const Comparison& c = comparisons.get(next++);
            if (c.archive != ArchiveStatus::ok || c.files.status != CreateStatus::ok) {
                result.archive = c.archive;
                result.archive_error = c.archive_error;
                result.files.status = c.files.status;
                result.files.path = c.files.path;
                result.files.error = c.files.error;
                result.files.skip_reason = c.files.skip_reason;
                return;
            }
            if (!c.same) {
                plan.replace = true;
                changing = true;
                result.changes.push_back({UpdateAction::replaced, path});
            }
        }
        if (changing && !options.dry_run && !write_until(i + 1)) return;
    }
    for (const SourceFile& file : added)
        result.changes.push_back({UpdateAction::added, join(options.directory, file.relative)});
    changing = changing || !added.empty();
    if (!changing) result.entry_count = static_cast<std::uint32_t>(plans.size());
    if (options.dry_run || !changing) return;
    if (!write_until(static_cast<std::uint32_t>(plans.size()))) return;

    CreateOptions create;
    create.output = options.archive;
    create.directory = options.directory;
    create.level = options.level;
    create.threads = options.threads;
    if (!write_files({create, added, added_names}, *writer, result.files)) return;
    const WriteStatus finished = writer->finish();
    if (!note_write(finished, writer->error(), options.archive, result.files)) return;
    // Every comparison has been taken, so nothing reads the old archive any more; Windows
    // cannot put the new one in its place while it is open.
    archive.close();
    if (!out.commit()) {
        note_write(WriteStatus::write_failed, out.error(), options.archive, result.files);
        return;
    }
    result.files.path = options.archive;
    result.entry_count = writer->entry_count();
    result.archive_size = writer->size();
}

}  // namespace

UpdateResult update_archive(const UpdateOptions& options) {
    UpdateResult result;
    try {
        update(options, result);
    } catch (const std::bad_alloc&) {
        result.files.status = CreateStatus::out_of_memory;
        if (result.files.path.empty()) result.files.path = options.archive;
    }
    return result;
}
