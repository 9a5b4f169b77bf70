// reports.cpp - the printing of what more than one command reports; the words are texts.cpp's.
#include <cstdio>
#include <string>
#include <vector>

#include "command.h"
#include "platform.h"
#include "texts.h"

// Returns exit_usage, so that a command can print the problem and leave with its exit status in
// one statement.
int usage_error(const std::string& problem, const std::string& command) {
    platform::print_err("%s", usage_error_text(problem, command).c_str());
    return exit_usage;
}

std::string error_text(int error) { return platform::error_text(error); }

void report_skipped(const std::vector<SkippedNode>& skipped, bool writing) {
    for (const SkippedNode& node : skipped)
        platform::print_err("%s", skipped_node_text(node, writing).c_str());
}

void report_windows_skips(const std::vector<WindowsSkip>& skips) {
    for (const WindowsSkip& skip : skips)
        std::fprintf(stderr, "%s", windows_skip_text(skip).c_str());
}

void report_create_failure(const CreateResult& r) {
    // Several names can be bad at once: bad_names_text gives each its own line and puts the
    // program's name there itself, so program_line is not applied again.
    if (r.status == CreateStatus::bad_name) {
        platform::print_err("%s", bad_names_text(r).c_str());
        return;
    }
    // Empty for a status that has no row in create_failure_text's table; nothing is printed then.
    const std::string text = create_failure_text(r);
    if (!text.empty()) platform::print_err("%s", program_line(text).c_str());
}

// True means there is nothing to report: a status without a failure text counts as success.
bool report_archive_failure(const std::string& archive, const InspectResult& r) {
    const std::string text = archive_failure_text(archive, r);
    if (text.empty()) return true;
    platform::print_err("%s", program_line(text).c_str());
    return false;
}
