// extract_stdout.cpp - the program side of tolvane-pack extract -O: the walk over the table
// with extraction's verdicts, and its messages.
#include "extract_stdout.h"

#include <algorithm>
#include <cstdio>
#include <new>
#include <vector>

#include "command.h"
#include "directory.h"
#include "pipe_output.h"
#include "inspect.h"
#include "platform.h"

namespace {

std::string read_error_text(int error) {
    return error ? platform::error_text(error) : "the archive ended early";
}

// No file is written, so no component is too long for one.
bool no_component_too_long(std::string_view) { return false; }

// The verdict of an extraction on an entry, as far as it means something on a stream.
Verdict verdict(const EntryRecord& record, const ConvertedName& name, std::uint64_t file_size) {
    return judge_entry(record, name, file_size, {no_component_too_long});
}

// The most bytes the entry can put out: inflated, or as stored when it does not inflate.
std::uint64_t most_bytes(const EntryRecord& record) {
    return is_compressed(record) ? std::max<std::uint64_t>(record.unpacked_size, payload_length(record))
                                 : payload_length(record);
}

int walk(const std::string& archive_path, const std::function<bool(const EntryRecord&, const OutputPath&)>& select,
         bool verbose, bool& walked) {
    platform::File archive(platform::open_for_reading(archive_path));
    if (!archive.is_open()) {
        platform::print_err("Could not open %s (%s)\n", archive_path.c_str(), platform::error_text(platform::last_error()).c_str());
        return exit_failure;
    }
    ArchiveDirectory directory;
    switch (const DirectoryStatus read = read_directory(archive.get(), directory)) {
        case DirectoryStatus::ok:
            break;
        case DirectoryStatus::read_failed:
            platform::print_err("Could not read %s (%s)\n", archive_path.c_str(), read_error_text(directory.error).c_str());
            return exit_failure;
        default:
            platform::print_err("%s: damaged archive: %s\n", archive_path.c_str(), damage_text(read));
            return exit_failure;
    }

    struct Chosen {
        EntryRecord record;
        std::uint32_t index;
        OutputPath path;
        Verdict verdict;
    };
    std::vector<Chosen> chosen;
    std::uint64_t total = 0;
    RecordCursor cursor(directory);
    for (std::uint32_t index = 0; index < directory.trailer.entry_count; ++index) {
        const EntryRecord record = cursor.next();
        ConvertedName name = convert_name(record);
        if (select && !select(record, name.path)) continue;
        const Verdict v = verdict(record, name, directory.file_size);
        if (v == Verdict::written) total += most_bytes(record);
        chosen.push_back({record, index, std::move(name.path), v});
    }
    walked = true;
    if (total > terminal_output_limit && platform::is_terminal_stdout()) {
        platform::print_err(
                     "tolvane-pack: standard output is a terminal: up to %llu bytes would be written to it; "
                     "redirect it to a file or a pipe\n",
                     static_cast<unsigned long long>(total));
        return exit_failure;
    }

    int status = exit_ok;
    EntryStreamer streamer;
    const platform::FileHandle out = platform::standard_output();
    for (const Chosen& entry : chosen) {
        const std::string shown = printable_name(entry.path);
        switch (entry.verdict) {
            case Verdict::name_too_long:
                platform::print_err("Skipped entry %u of %u: its name needs %zu bytes, more than %zu\n", entry.index + 1,
                             directory.trailer.entry_count, entry.path.size(), output_path_limit);
                status = exit_failure;
                continue;
            case Verdict::outside_directory:
                platform::print_err("Skipped %s: it would be written outside the current directory\n", shown.c_str());
                status = exit_failure;
                continue;
            case Verdict::not_a_file_name:
            case Verdict::component_too_long:
                platform::print_err("Skipped %s: it is not a file name\n", shown.c_str());
                status = exit_failure;
                continue;
            case Verdict::payload_outside:
                platform::print_err("Skipped %s: its data lies outside the archive\n", shown.c_str());
                status = exit_failure;
                continue;
            case Verdict::written:
                break;
        }
        const PipeResult result = streamer.write(archive.get(), entry.record, out);
        switch (result.status) {
            case PipeStatus::written:
                if (result.stored_after_failed_inflation) {
                    platform::print_err("%s: its compressed data does not inflate; written as stored\n", shown.c_str());
                    status = exit_failure;
                }
                if (verbose) platform::print_err("%s\n", shown.c_str());
                break;
            case PipeStatus::read_failed:
                if (!result.partly_written) {
                    platform::print_err("Skipped %s: could not read its data (%s)\n", shown.c_str(),
                                 read_error_text(result.error).c_str());
                    status = exit_failure;
                    break;
                }
                // The stream holds part of this entry: what follows could not be told from it.
                platform::print_err("tolvane-pack: %s: could not read its data (%s); standard output holds part of it\n",
                             shown.c_str(), read_error_text(result.error).c_str());
                return exit_failure;
            case PipeStatus::write_failed:
                platform::print_err("tolvane-pack: cannot write standard output (%s)\n", platform::error_text(result.error).c_str());
                return exit_failure;
        }
    }
    return status;
}

}  // namespace

int extract_to_stdout(const std::string& archive_path,
                      const std::function<bool(const EntryRecord&, const OutputPath&)>& select, bool verbose,
                      bool& walked) {
    walked = false;
    try {
        return walk(archive_path, select, verbose, walked);
    } catch (const std::bad_alloc&) {
        platform::print_err("%s: out of memory\n", archive_path.c_str());
        return exit_failure;
    }
}
