// outcome.h - what an extraction tells its caller: each entry's outcome, in table order, and
// what ended a run before or during the walk. outcome_text.h puts them into words.
#pragma once

#include <cstdint>
#include <string>

#include "archive.h"
#include "names.h"

enum class EntryVerdict {
    written,             // the file holds the entry's bytes
    written_as_stored,   // written, the payload as stored: it is compressed but does not inflate
    kept,                // keep_existing: the file already there was left as it was
    name_too_long,       // skipped: the path is longer than output_path_limit
    outside_directory,   // skipped under the containment rule
    payload_outside,     // skipped: the payload reaches past the archive's end
    link_in_the_way,     // skipped: `link` is a symbolic link on the path (follow_links off)
    is_the_archive,      // skipped: the path names the archive being read
    read_failed,         // skipped: the payload could not be read; `error` 0 when the archive ended early
    not_a_file_name,     // skipped on a stream: the path names no file (for a file the open fails instead)
    open_failed,         // fatal: the output could not be opened, for `error`
    write_failed,        // fatal: the output could not be emptied or written, for `error`
    stopped,             // fatal: the run ended here; ExtractResult says why, when anything does
};

struct EntryOutcome {
    std::uint32_t index = 0;        // from 0, in table order
    std::uint32_t entry_count = 0;  // of the whole table
    EntryVerdict verdict = EntryVerdict::written;
    OutputPath path;  // the converted name
    int error = 0;
    EntryRecord record;
    // Told before the verdict: the name lost characters to "+" (with warn_replaced_names).
    bool renamed = false;
    // Told before the verdict: an earlier entry of another name, `replaced_entry`, wrote the
    // same file, which this one replaces.
    bool replaced = false;
    EntryRecord replaced_entry;
    std::string link;  // for link_in_the_way: the link, as the file system is given it
};

// Whether the outcome makes tolvane's status 1 (a fatal verdict makes it -1 instead).
bool loses_entry(const EntryOutcome& outcome);
bool is_fatal(EntryVerdict verdict);

// What ended a run outside any one entry's outcome.
enum class RunFailure {
    none,
    archive_not_opened,   // `error` says why
    archive_not_read,     // `error` says why; 0 when the archive ended early
    damaged_archive,      // `damage` says how
    names_not_converted,  // `error` says why
    output_not_opened,    // the output directory; `error` says why
    out_of_memory,
};
