// extract_stdout.cpp - tolvane-pack extract -O: the walk over the table with extraction's
// verdicts, told as extraction's outcomes.
#include "extract_stdout.h"

#include <algorithm>
#include <new>
#include <vector>

#include "directory.h"
#include "pipe_output.h"
#include "platform.h"
#include "verdict.h"

namespace {

// No file is written, so no component is too long for one.
bool no_component_too_long(std::string_view) { return false; }

// An extraction's verdict on an entry, as far as it means something on a stream: a path that
// names no file stops an extraction at its open, but a stream passes it by.
EntryVerdict verdict(const EntryRecord& record, const ConvertedName& name, std::uint64_t file_size) {
    switch (judge_entry(record, name, file_size, {no_component_too_long})) {
        case Verdict::written: return EntryVerdict::written;
        case Verdict::name_too_long: return EntryVerdict::name_too_long;
        case Verdict::outside_directory: return EntryVerdict::outside_directory;
        case Verdict::payload_outside: return EntryVerdict::payload_outside;
        case Verdict::not_a_file_name:
        case Verdict::component_too_long: break;
    }
    return EntryVerdict::not_a_file_name;
}

// The most bytes the entry can put out: inflated, or as stored when it does not inflate.
std::uint64_t most_bytes(const EntryRecord& record) {
    return is_compressed(record) ? std::max<std::uint64_t>(record.unpacked_size, payload_length(record))
                                 : payload_length(record);
}

// Opens the archive and reads its directory; false with the run's failure when it cannot be.
bool open_archive(const std::string& archive_path, platform::File& archive, ArchiveDirectory& directory,
                  StreamRun& run) {
    archive = platform::File(platform::open_for_reading(archive_path));
    if (!archive.is_open()) {
        run.result = {exit_fatal, RunFailure::archive_not_opened, platform::last_error()};
        return false;
    }
    const DirectoryStatus read = read_directory(archive.get(), directory);
    if (read == DirectoryStatus::ok) return true;
    run.result = unread_directory(read, directory.error);
    return false;
}

// The entries `select` chooses, with their verdicts, and the most bytes they put out.
std::vector<EntryOutcome> choose(const ArchiveDirectory& directory,
                                 const std::function<bool(const EntryRecord&, const OutputPath&)>& select,
                                 std::uint64_t& total) {
    std::vector<EntryOutcome> chosen;
    RecordCursor cursor(directory);
    for (std::uint32_t index = 0; index < directory.trailer.entry_count; ++index) {
        EntryOutcome outcome;
        outcome.record = cursor.next();
        ConvertedName name = convert_name(outcome.record);
        if (select && !select(outcome.record, name.path)) continue;
        outcome.index = index;
        outcome.entry_count = directory.trailer.entry_count;
        outcome.verdict = verdict(outcome.record, name, directory.file_size);
        if (outcome.verdict == EntryVerdict::written) total += most_bytes(outcome.record);
        outcome.path = std::move(name.path);
        chosen.push_back(std::move(outcome));
    }
    return chosen;
}

// Puts one written entry's bytes out and gives it its verdict; false, with the stop in `run`,
// when what follows could not be told apart from it.
bool stream(EntryStreamer& streamer, platform::FileHandle archive, EntryOutcome& entry, StreamRun& run) {
    const PipeResult result = streamer.write(archive, entry.record, platform::standard_output());
    switch (result.status) {
        case PipeStatus::written:
            if (result.stored_after_failed_inflation) entry.verdict = EntryVerdict::written_as_stored;
            return true;
        case PipeStatus::read_failed:
            entry.verdict = EntryVerdict::read_failed;
            entry.error = result.error;
            if (!result.partly_written) return true;
            run.stop = StreamStop::partly_written;
            run.path = entry.path;
            break;
        case PipeStatus::write_failed:
            run.stop = StreamStop::write_failed;
            break;
    }
    run.error = result.error;
    run.result.status = exit_fatal;
    return false;
}

void walk(const std::string& archive_path, const std::function<bool(const EntryRecord&, const OutputPath&)>& select,
          const std::function<void(const EntryOutcome&)>& told, StreamRun& run) {
    platform::File archive;
    ArchiveDirectory directory;
    if (!open_archive(archive_path, archive, directory, run)) return;
    std::vector<EntryOutcome> chosen = choose(directory, select, run.total);
    run.walked = true;
    if (run.total > terminal_output_limit && platform::is_terminal_stdout()) {
        run.stop = StreamStop::terminal;
        run.result.status = exit_fatal;
        return;
    }
    EntryStreamer streamer;
    for (EntryOutcome& entry : chosen) {
        if (entry.verdict == EntryVerdict::written && !stream(streamer, archive.get(), entry, run)) return;
        if (loses_entry(entry)) run.result.status = exit_entries_lost;
        if (told) told(entry);
    }
}

}  // namespace

StreamRun extract_to_stdout(const std::string& archive_path,
                            const std::function<bool(const EntryRecord&, const OutputPath&)>& select,
                            const std::function<void(const EntryOutcome&)>& told) {
    StreamRun run;
    try {
        walk(archive_path, select, told, run);
    } catch (const std::bad_alloc&) {
        run.result = {exit_fatal, RunFailure::out_of_memory};
    }
    return run;
}
