// driver.h - the extraction core: opens the archive and the output directory, walks the entry
// table, and returns what happened; it prints nothing. tolvane_main is the program around it.
//
// Entries are written by a pool of workers while the walk goes on deciding the next ones, but
// everything a caller can see is as if they were written one at a time in table order; walk.h
// lists the rules that make it so.
#pragma once

#include <functional>
#include <string>

#include "archive.h"
#include "names.h"
#include "outcome.h"

constexpr int exit_ok = 0;
constexpr int exit_entries_lost = 1;
constexpr int exit_fatal = -1;

// What a caller other than tolvane itself may change about a run. The defaults are tolvane's.
struct ExtractOptions {
    // Where the entries go, created when missing; empty for the working directory.
    std::string output_directory;
    // Which entries to extract; empty for all. Entries left out are passed over in silence.
    std::function<bool(const EntryRecord& record, const OutputPath& path)> select;
    // Leave files that already exist as they are; their outcome is kept.
    bool keep_existing = false;
    // Write through symbolic links already on a path. When false, such an entry is skipped
    // with a message and the status becomes 1.
    bool follow_links = true;
    // Warn about names whose conversion replaced characters with "+", with status 1.
    bool warn_replaced_names = false;
    // Given each chosen entry's outcome once it is final, in table order, on the calling
    // thread. Entries undone after a fatal error have none. Should it throw std::bad_alloc
    // while workers run, it is given the outcome again once they are gone (what came after
    // it is undone and decided again); should it throw then, or with none, the run ends
    // there for want of memory.
    std::function<void(const EntryOutcome& outcome)> told;
    // Entries written at once; 0 for what TOLVANE_JOBS says, or else default_jobs(). With 1
    // each entry is written before the next is looked at. The outcome is the same for all
    // (walk.h).
    unsigned jobs = 0;
};

// The processors this process may run on, capped where more workers stop helping.
unsigned default_jobs();

struct ExtractResult {
    int status = exit_ok;  // 0, 1 or -1, as tolvane exits
    RunFailure failure = RunFailure::none;
    int error = 0;                              // for the failures that name one
    DirectoryStatus damage = DirectoryStatus::ok;  // for damaged_archive
};

// The result of a run that ends because the archive's directory, read as `read` (not ok),
// cannot be walked; `error` is the directory's own.
ExtractResult unread_directory(DirectoryStatus read, int error);

// Extracts `archive_path`. Prints nothing: outcomes go to `options.told`, and what ended the
// run early is in the result.
ExtractResult extract_archive(const std::string& archive_path, const ExtractOptions& options);

// The program: runs the extractor, writing under the current working directory and reporting
// on standard error in tolvane's words (outcome_text.h). Returns the exit status: 0 when every entry was handled,
// 1 when some entries could not be extracted, -1 for a usage error or a fatal error.
int tolvane_main(int argc, char** argv);
