// extract_stdout.h - tolvane-pack extract -O: the chosen entries' bytes on standard output.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "archive.h"
#include "driver.h"
#include "names.h"
#include "outcome.h"

// Standard output is refused when it is a terminal and more than this would reach it.
constexpr std::uint64_t terminal_output_limit = 16 << 10;

// What ended a run that only a stream can meet.
enum class StreamStop {
    none,
    terminal,        // standard output is a terminal and `total` bytes would reach it
    write_failed,    // standard output refused bytes, for `error`
    partly_written,  // `path`'s payload could not be read, for `error` (0: the archive ended),
                     // after part of it reached the stream
};

struct StreamRun {
    ExtractResult result;  // the status and what ended the run, as an extraction to files tells them
    StreamStop stop = StreamStop::none;
    int error = 0;
    std::uint64_t total = 0;
    OutputPath path;
    bool walked = false;  // every entry was looked at
};

// Writes the bytes of every entry `select` chooses (every entry when it is empty), in table
// order, to standard output, and hands `told` each chosen entry's outcome as an extraction's
// walk does: written, written as stored, or skipped and why. Prints nothing. An entry the run
// stops at has no outcome.
StreamRun extract_to_stdout(const std::string& archive_path,
                            const std::function<bool(const EntryRecord&, const OutputPath&)>& select,
                            const std::function<void(const EntryOutcome&)>& told);
