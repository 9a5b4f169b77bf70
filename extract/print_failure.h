// print_failure.h - what both programs print when a run ends early.
#pragma once

#include <string>

#include "driver.h"

// Prints failure_text on standard error; with no memory to put it into words, that memory ran
// out.
void print_failure(const ExtractResult& result, const std::string& archive_path, const std::string& output_directory);
