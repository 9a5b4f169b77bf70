// driver.cpp - the extractor's control flow: check the command line, read the directory,
// and write every entry in table order. This is the only place that speaks to the user.
#include "driver.h"

#include <cstdint>
#include <cstdio>
#include <memory>
#include <new>
#include <string>

#include "archive.h"
#include "entry.h"
#include "names.h"
#include "platform.h"
#include "prefetch.h"

namespace {

constexpr int exit_ok = 0;
constexpr int exit_entries_lost = 1;
constexpr int exit_fatal = -1;

void report_open_failure(const std::string& path, int error) {
    std::fprintf(stderr, "Could not open %s (%s)\n", path.c_str(),
                 platform::error_text(error).c_str());
}

void report_archive_read_failure(const std::string& archive) {
    std::fprintf(stderr, "Could not read %s (%s)\n", archive.c_str(),
                 platform::error_text(platform::last_error()).c_str());
}

void report_damage(const std::string& archive, const char* what) {
    std::fprintf(stderr, "%s: damaged archive: %s\n", archive.c_str(), what);
}

class Archive {
public:
    explicit Archive(platform::FileHandle file) : file_(file) {}
    ~Archive() { platform::close_file(file_); }
    Archive(const Archive&) = delete;
    Archive& operator=(const Archive&) = delete;
    platform::FileHandle file() const { return file_; }

private:
    platform::FileHandle file_;
};

void report_write_failure(const OutputPath& path, int error) {
    std::fprintf(stderr, "Could not write %s (%s)\n", path.c_str(), platform::error_text(error).c_str());
}

void report_read_failure(const OutputPath& path, int error) {
    std::fprintf(stderr, "Skipped %s: could not read its data (%s)\n", path.c_str(),
                 error ? platform::error_text(error).c_str() : "the archive ended early");
}

// Makes the directories of `path` and creates its file, `native` being `path` as the file
// system takes it. invalid_file after reporting the failure, which is fatal.
platform::FileHandle create_output(const OutputPath& path, const std::string& native,
                                   DirectoryCache& directories) {
    directories.ensure_parent_directories(path);
    platform::FileHandle out = platform::create_for_writing(native);
    if (out == platform::invalid_file) report_open_failure(path, platform::last_error());
    return out;
}

// Closes an output whose writing `succeeded` so far: a failed close counts as a failed write.
// Returns whether everything reached the file; `error` then holds the reason if not.
bool close_output(platform::FileHandle out, bool succeeded, int& error) {
    if (platform::close_file(out) != 0 && succeeded) {
        error = platform::last_error();
        return false;
    }
    return succeeded;
}

// Writes one entry's bytes to its path. Returns false after reporting a fatal failure.
bool write_entry(const OutputPath& path, const std::string& native, const EntryOutput& output,
                 DirectoryCache& directories) {
    platform::FileHandle out = create_output(path, native, directories);
    if (out == platform::invalid_file) return false;
    bool written = platform::write_all(out, output.data, output.size);
    int error = platform::last_error();
    if (!close_output(out, written, error)) {
        report_write_failure(path, error);
        return false;
    }
    return true;
}

enum class CopyOutcome { written, skipped, fatal };

// Hands an entry taken from the prefetcher back when the walk leaves it, however it leaves.
struct TakenEntry {
    Prefetcher& prefetcher;
    const std::unique_ptr<Prefetched>& entry;
    ~TakenEntry() {
        if (entry) prefetcher.done(*entry);
    }
};

// Copies a stored payload from the archive straight into its file. A payload that cannot be
// read after all (the archive shrank, or the device failed) leaves no file behind.
CopyOutcome copy_stored_entry(const OutputPath& path, const std::string& native,
                              platform::FileHandle archive, const EntryRecord& record,
                              DirectoryCache& directories) {
    platform::FileHandle out = create_output(path, native, directories);
    if (out == platform::invalid_file) return CopyOutcome::fatal;
    platform::CopyStatus copied = platform::copy_range(archive, record.data_offset, out, payload_length(record));
    int error = platform::last_error();
    const bool copied_whole = copied == platform::CopyStatus::ok;
    if (!close_output(out, copied_whole, error) && copied_whole) copied = platform::CopyStatus::write_failed;
    switch (copied) {
        case platform::CopyStatus::ok:
            return CopyOutcome::written;
        case platform::CopyStatus::write_failed:
            report_write_failure(path, error);
            return CopyOutcome::fatal;
        case platform::CopyStatus::source_ended:
            error = 0;
            break;
        case platform::CopyStatus::read_failed:
            break;
    }
    platform::remove_file(native);
    report_read_failure(path, error);
    return CopyOutcome::skipped;
}

int extract(const std::string& archive_path) {
    platform::FileHandle file = platform::open_for_reading(archive_path);
    if (file == platform::invalid_file) {
        report_open_failure(archive_path, platform::last_error());
        return exit_fatal;
    }
    Archive archive(file);

    std::int64_t size = platform::file_size(file);
    if (size < 0) {
        report_archive_read_failure(archive_path);
        return exit_fatal;
    }
    const std::uint64_t file_size = static_cast<std::uint64_t>(size);

    unsigned char trailer_bytes[trailer_size] = {};
    ArchiveTrailer trailer;
    if (file_size >= trailer_size) {
        if (platform::read_at(file, file_size - trailer_size, trailer_bytes, trailer_size) !=
            static_cast<std::int64_t>(trailer_size)) {
            report_archive_read_failure(archive_path);
            return exit_fatal;
        }
        trailer = decode_trailer(trailer_bytes);
    }
    switch (check_trailer(trailer, file_size)) {
        case DirectoryStatus::ok:
            break;
        case DirectoryStatus::too_short:
            report_damage(archive_path, "shorter than its 8-byte trailer");
            return exit_fatal;
        default:
            report_damage(archive_path, "its entry table is larger than the file");
            return exit_fatal;
    }

    // The table fits in the file, so its size is backed by bytes that exist.
    std::unique_ptr<unsigned char[]> table(new unsigned char[trailer.table_size]);
    const std::uint64_t table_offset = file_size - trailer_size - trailer.table_size;
    if (platform::read_at(file, table_offset, table.get(), trailer.table_size) !=
        static_cast<std::int64_t>(trailer.table_size)) {
        report_archive_read_failure(archive_path);
        return exit_fatal;
    }
    if (check_table(table.get(), trailer.table_size, trailer.entry_count) != DirectoryStatus::ok) {
        report_damage(archive_path, "its entries run past the end of the entry table");
        return exit_fatal;
    }

    int status = exit_ok;
    EntryLoader loader;
    DirectoryCache directories;
    // Declared after the table it reads and before everything the walk holds from it.
    Prefetcher prefetcher(file, file_size, table.get(), trailer.entry_count);
    const unsigned char* cursor = table.get();
    for (std::uint32_t index = 0; index < trailer.entry_count; ++index) {
        EntryRecord record = decode_record(cursor);
        cursor += record_size(record);

        OutputPath path = narrow_from_utf16(record.name, 2 * static_cast<std::int64_t>(record.name_length));
        if (!fits_output_path(path)) {
            std::fprintf(stderr, "Skipped entry %u of %u: its name needs %zu bytes, more than %zu\n",
                         index + 1, trailer.entry_count, path.size(), output_path_limit);
            status = exit_entries_lost;
            continue;
        }
        if (breaks_containment(path)) {
            std::fprintf(stderr, "Skipped %s: it would be written outside the current directory\n",
                         path.c_str());
            continue;
        }

        // Writing an entry over the archive itself changes what later entries read, so from
        // such an entry on nothing is read ahead, and a stored one is read whole before its
        // file is truncated, like a compressed one.
        const bool compressed = is_compressed(record);
        const bool inside = payload_inside(record, file_size);
        const std::string native = native_path(path);
        std::unique_ptr<Prefetched> ahead;
        if (compressed && inside) ahead = prefetcher.take(index);
        TakenEntry taken{prefetcher, ahead};
        // A file in a directory this run created did not exist when the archive was opened.
        const bool over_archive = inside && (!compressed || prefetcher.running()) &&
                                  !directories.holder_created(path) &&
                                  platform::may_be_same_file(file, native);
        if (over_archive) prefetcher.stop();
        if (!compressed && inside && !over_archive) {
            switch (copy_stored_entry(path, native, file, record, directories)) {
                case CopyOutcome::written:
                    continue;
                case CopyOutcome::skipped:
                    status = exit_entries_lost;
                    continue;
                case CopyOutcome::fatal:
                    return exit_fatal;
            }
        }

        EntryOutput output;
        LoadStatus loaded;
        int read_error = 0;
        if (ahead) {
            loaded = ahead->status;
            output = ahead->output;
            read_error = ahead->loader.error();
        } else {
            loaded = loader.load(file, file_size, record, output);
            read_error = loader.error();
        }
        switch (loaded) {
            case LoadStatus::ok:
                break;
            case LoadStatus::outside_archive:
                std::fprintf(stderr, "Skipped %s: its data lies outside the archive\n", path.c_str());
                status = exit_entries_lost;
                continue;
            case LoadStatus::read_failed:
                report_read_failure(path, read_error);
                status = exit_entries_lost;
                continue;
        }
        if (!write_entry(path, native, output, directories)) return exit_fatal;
    }
    return status;
}

}  // namespace

int tolvane_main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "tolvane v1.0, coded by quillory\n\n");
        std::fprintf(stderr, "usage: %s <input.pak>\n", argc > 0 && argv[0] ? argv[0] : "tolvane");
        return exit_fatal;
    }
    try {
        return extract(argv[1]);
    } catch (const std::bad_alloc&) {
        std::fprintf(stderr, "%s: out of memory\n", argv[1]);
        return exit_fatal;
    }
}
