// extract_stdout.h - tolvane-pack extract -O: the chosen entries' bytes on standard output.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "archive.h"
#include "names.h"

// Standard output is refused when it is a terminal and more than this would reach it.
constexpr std::uint64_t terminal_output_limit = 16 << 10;

// Writes the bytes of every entry `select` chooses (every entry when it is empty), in table
// order, to standard output, with the verdicts and messages of an extraction on standard
// error. Returns the exit status: 0, or 1 when some entry was not written as it is or the run
// failed. `walked` tells whether every entry was looked at.
int extract_to_stdout(const std::string& archive_path,
                      const std::function<bool(const EntryRecord&, const OutputPath&)>& select, bool verbose,
                      bool& walked);
