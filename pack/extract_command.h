// extract_command.h - tolvane-pack extract: the extractor's core with the user's choices.
#pragma once

#include <string>

// Runs "tolvane-pack extract ..." (argv[1] is "extract") and returns the exit status;
// `usage_error` reports a bad command line and gives the status for it.
int run_extract(int argc, char** argv, int (*usage_error)(const std::string& problem));
