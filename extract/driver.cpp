// driver.cpp - the extractor's control flow: check the command line, read the directory,
// and write every entry in table order. This is the only place that speaks to the user.
#include "driver.h"

#include <cstdint>
#include <cstdio>
#include <memory>
#include <new>
#include <string>
#include <unordered_set>

#include "archive.h"
#include "directory.h"
#include "entry.h"
#include "names.h"
#include "platform.h"
#include "prefetch.h"

namespace {

void report_open_failure(const std::string& path, int error) {
    std::fprintf(stderr, "Could not open %s (%s)\n", path.c_str(),
                 platform::error_text(error).c_str());
}

void report_archive_read_failure(const std::string& archive, int error) {
    std::fprintf(stderr, "Could not read %s (%s)\n", archive.c_str(),
                 error ? platform::error_text(error).c_str() : "the archive ended early");
}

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

// The first symbolic link on `native`'s way, itself included: a prefix ending at a
// separator, or the whole path; empty when there is none.
std::string link_in_the_way(const OutputPath& path, const std::string& native) {
    for (std::size_t position : separator_positions(path)) {
        std::string prefix = native.substr(0, position);
        if (platform::is_symbolic_link(prefix)) return prefix;
    }
    return platform::is_symbolic_link(native) ? native : std::string();
}

ExtractResult extract(const std::string& archive_path, const ExtractOptions& options) {
    ExtractResult result;
    platform::File archive(platform::open_for_reading(archive_path));
    if (!archive.is_open()) {
        report_open_failure(archive_path, platform::last_error());
        result.status = exit_fatal;
        return result;
    }
    const platform::FileHandle file = archive.get();

    ArchiveDirectory directory;
    switch (const DirectoryStatus read = read_directory(file, directory)) {
        case DirectoryStatus::ok:
            break;
        case DirectoryStatus::read_failed:
            report_archive_read_failure(archive_path, directory.error);
            result.status = exit_fatal;
            return result;
        default:
            std::fprintf(stderr, "%s: damaged archive: %s\n", archive_path.c_str(), damage_text(read));
            result.status = exit_fatal;
            return result;
    }
    const std::uint64_t file_size = directory.file_size;
    const ArchiveTrailer trailer = directory.trailer;

    if (!options.output_directory.empty()) {
        platform::make_directory(options.output_directory);
        if (!platform::change_directory(options.output_directory)) {
            report_open_failure(options.output_directory, platform::last_error());
            result.status = exit_fatal;
            return result;
        }
    }

    int& status = result.status;
    std::unordered_set<std::string> written_here;  // with keep_existing only
    EntryLoader loader;
    DirectoryCache directories;
    // Declared after the table it reads and before everything the walk holds from it.
    Prefetcher prefetcher(file, file_size, directory.table.get(), trailer.entry_count);
    RecordCursor cursor(directory);
    for (std::uint32_t index = 0; index < trailer.entry_count; ++index) {
        const EntryRecord record = cursor.next();
        const ConvertedName converted = convert_name(record);
        const OutputPath& path = converted.path;
        if (options.select && !options.select(record, path)) continue;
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

        const std::string native = native_path(path);
        if (!options.follow_links) {
            if (std::string link = link_in_the_way(path, native); !link.empty()) {
                std::fprintf(stderr, "Skipped %s: the symbolic link %s is in the way\n", path.c_str(),
                             link.c_str());
                status = exit_entries_lost;
                continue;
            }
        }
        if (options.keep_existing) {
            // A later entry of the same name still replaces what this run wrote.
            if (!written_here.count(native) && platform::path_exists(native)) {
                result.kept.push_back(path);
                continue;
            }
            written_here.insert(native);
        }
        if (options.warn_replaced_names && converted.replaced) {
            std::fprintf(stderr, "Renamed %s: characters this system's encoding cannot hold became \"+\"\n",
                         path.c_str());
            status = exit_entries_lost;
        }

        // Writing an entry over the archive itself changes what later entries read, so from
        // such an entry on nothing is read ahead, and a stored one is read whole before its
        // file is truncated, like a compressed one.
        const bool compressed = is_compressed(record);
        const bool inside = payload_inside(record, file_size);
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
                    if (options.written) options.written(path);
                    continue;
                case CopyOutcome::skipped:
                    status = exit_entries_lost;
                    continue;
                case CopyOutcome::fatal:
                    status = exit_fatal;
                    return result;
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
        if (!write_entry(path, native, output, directories)) {
            status = exit_fatal;
            return result;
        }
        if (options.written) options.written(path);
    }
    return result;
}

}  // namespace

int tolvane_main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "tolvane v1.0, coded by quillory\n\n");
        std::fprintf(stderr, "usage: %s <input.pak>\n", argc > 0 && argv[0] ? argv[0] : "tolvane");
        return exit_fatal;
    }
    return extract_archive(argv[1], ExtractOptions{}).status;
}

ExtractResult extract_archive(const std::string& archive_path, const ExtractOptions& options) {
    try {
        return extract(archive_path, options);
    } catch (const std::bad_alloc&) {
        std::fprintf(stderr, "%s: out of memory\n", archive_path.c_str());
        ExtractResult result;
        result.status = exit_fatal;
        return result;
    }
}
