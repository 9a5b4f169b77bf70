// command.h - what the commands of tolvane-pack share: option parsing, exit statuses and the
// reports of failures that more than one command meets.
#pragma once

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "create.h"
#include "driver.h"
#include "inspect.h"
#include "options.h"

// exit_ok is tolvane's own (driver.h).
constexpr int exit_failure = 1;
constexpr int exit_usage = 2;

// Things a run reports are named one by one up to this many; beyond, one line counts them and
// -v names them all.
constexpr std::size_t listed_one_by_one = 10;

// Reports a usage problem with the usage of `command` (every command's, for ""); returns
// exit_usage.
int usage_error(const std::string& problem, const std::string& command = "");

std::string error_text(int error);

// One line on standard error for each node a walk of the tree left out. `writing`: the
// archive met in the tree is being written, not only read.
void report_skipped(const std::vector<SkippedNode>& skipped, bool writing = true);

void report_create_failure(const CreateResult& result);

// One warning on standard error for each file packed under a name Windows would skip.
void report_windows_skips(const std::vector<WindowsSkip>& skips);

// False after reporting an archive that cannot be read at all.
bool report_archive_failure(const std::string& archive, const InspectResult& result);

int run_create(int argc, char** argv);
int run_list(int argc, char** argv);
int run_test(int argc, char** argv);
int run_update(int argc, char** argv);

// tolvane-pack extract: the extractor's core with the user's choices.
int run_extract(int argc, char** argv);

// tolvane-pack view: the archive in a web page, served until Ctrl-C (view_command.cpp, built
// into the program beside the view's own library).
int run_view(int argc, char** argv);
