// reports.cpp - the lines more than one command prints for what the cores return.
#include <cstdio>
#include <string>
#include <vector>

#include "command.h"
#include "platform.h"
#include "texts.h"

int usage_error(const std::string& problem) {
    platform::print_err("tolvane-pack: %s\n%s", problem.c_str(), usage_text);
    return exit_usage;
}

std::string error_text(int error) { return platform::error_text(error); }

void report_skipped(const std::vector<SkippedNode>& skipped, bool writing) {
    for (const SkippedNode& node : skipped)
        platform::print_err("tolvane-pack: skipped %s: %s\n", printable_name(node.path).c_str(),
                     skip_reason(node.reason, writing));
}

void report_windows_skips(const std::vector<WindowsSkip>& skips) {
    for (const WindowsSkip& skip : skips)
        std::fprintf(stderr, "tolvane-pack: Windows will skip %s: %s\n", printable_name(skip.path).c_str(),
                     containment_reason(skip.reason).c_str());
}

void report_create_failure(const CreateResult& r) {
    const std::string text = create_failure_text(r);
    if (!text.empty()) platform::print_err("tolvane-pack: %s\n", text.c_str());
}

bool report_archive_failure(const std::string& archive, const InspectResult& r) {
    const std::string text = archive_failure_text(archive, r);
    if (text.empty()) return true;
    platform::print_err("tolvane-pack: %s\n", text.c_str());
    return false;
}
