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
#include "texts.h"

namespace {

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

// Opens the archive and reads its directory; false after saying why it cannot be.
bool open_archive(const std::string& archive_path, platform::File& archive, ArchiveDirectory& directory) {
    archive = platform::File(platform::open_for_reading(archive_path));
    if (!archive.is_open()) {
        platform::print_err("%s", stream_open_failure_text(archive_path, platform::last_error()).c_str());
        return false;
    }
    const DirectoryStatus read = read_directory(archive.get(), directory);
    if (read == DirectoryStatus::ok) return true;
    platform::print_err("%s", stream_directory_failure_text(archive_path, read, directory.error).c_str());
    return false;
}

struct Chosen {
    EntryRecord record;
    std::uint32_t index;
    OutputPath path;
    Verdict verdict;
};

// The entries `select` chooses, with their verdicts, and the most bytes they put out.
std::vector<Chosen> choose(const ArchiveDirectory& directory,
                           const std::function<bool(const EntryRecord&, const OutputPath&)>& select,
                           std::uint64_t& total) {
    std::vector<Chosen> chosen;
    RecordCursor cursor(directory);
    for (std::uint32_t index = 0; index < directory.trailer.entry_count; ++index) {
        const EntryRecord record = cursor.next();
        ConvertedName name = convert_name(record);
        if (select && !select(record, name.path)) continue;
        const Verdict v = verdict(record, name, directory.file_size);
        if (v == Verdict::written) total += most_bytes(record);
        chosen.push_back({record, index, std::move(name.path), v});
    }
    return chosen;
}

enum class Streamed { whole, failed, stop };

// Puts one written entry's bytes out; `stop` when what follows could not be told apart.
Streamed stream(EntryStreamer& streamer, platform::FileHandle archive, const Chosen& entry, bool verbose) {
    const std::string shown = printable_name(entry.path);
    const PipeResult result = streamer.write(archive, entry.record, platform::standard_output());
    switch (result.status) {
        case PipeStatus::written:
            if (result.stored_after_failed_inflation)
                platform::print_err("%s: its compressed data does not inflate; written as stored\n", shown.c_str());
            if (verbose) platform::print_err("%s\n", shown.c_str());
            return result.stored_after_failed_inflation ? Streamed::failed : Streamed::whole;
        case PipeStatus::read_failed:
            platform::print_err("%s", stream_read_failure_text(shown, result.error, result.partly_written).c_str());
            // The stream holds part of this entry: what follows could not be told from it.
            return result.partly_written ? Streamed::stop : Streamed::failed;
        case PipeStatus::write_failed:
            platform::print_err("tolvane-pack: cannot write standard output (%s)\n",
                                platform::error_text(result.error).c_str());
            break;
    }
    return Streamed::stop;
}

int walk(const std::string& archive_path, const std::function<bool(const EntryRecord&, const OutputPath&)>& select,
         bool verbose, bool& walked) {
    platform::File archive;
    ArchiveDirectory directory;
    if (!open_archive(archive_path, archive, directory)) return exit_failure;
    std::uint64_t total = 0;
    const std::vector<Chosen> chosen = choose(directory, select, total);
    walked = true;
    if (total > terminal_output_limit && platform::is_terminal_stdout()) {
        platform::print_err("%s", terminal_refusal_text(total).c_str());
        return exit_failure;
    }
    int status = exit_ok;
    EntryStreamer streamer;
    for (const Chosen& entry : chosen) {
        if (entry.verdict != Verdict::written) {
            platform::print_err("%s", stream_skip_text(entry.verdict, entry.path, entry.index,
                                                       directory.trailer.entry_count).c_str());
            status = exit_failure;
            continue;
        }
        const Streamed streamed = stream(streamer, archive.get(), entry, verbose);
        if (streamed == Streamed::stop) return exit_failure;
        if (streamed == Streamed::failed) status = exit_failure;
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
