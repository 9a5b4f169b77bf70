// outcome_text.h - tolvane's words for what an extraction tells: one home for them, used by
// tolvane and by tolvane-pack extract, which print them.
#pragma once

#include <string>

#include "driver.h"
#include "outcome.h"

// The lines tolvane prints for an entry's outcome, each ending in "\n"; empty when it says
// nothing (written, written as stored, kept, stopped), and then it allocates nothing.
std::string outcome_text(const EntryOutcome& outcome);

// The line tolvane prints for what ended a run, empty when nothing did. `archive_path` and
// `output_directory` are as the caller gave them.
std::string failure_text(const ExtractResult& result, const std::string& archive_path,
                         const std::string& output_directory);

// Why a payload could not be read: the system's error text, or, for 0, that the archive
// ended early.
std::string read_error_text(int error);
