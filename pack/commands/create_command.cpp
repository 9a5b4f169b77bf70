// create_command.cpp - tolvane-pack create: its options and its progress.
#include <string>

#include "command.h"
#include "create.h"
#include "deflate.h"
#include "platform.h"
#include "progress_line.h"
#include "texts.h"

int run_create(int argc, char** argv) {
    Arguments args;
    std::string problem;
    const Syntax syntax{{{"--level", nullptr, true}, {"--separator", nullptr, true}, {"--exclude", nullptr, true},
                         {"--store", nullptr, true}, {"--force"}}};
    if (!parse(argc, argv, syntax, args, problem)) return usage_error(problem, "create");
    CreateOptions options;
    for (const auto& [name, value] : args.options) {
        if (name == "--force") {
            options.replace = true;
        } else if (name == "--store") {
            options.store.push_back(value);
        } else if (name == "--exclude") {
            options.exclude.push_back(value);
        } else if (name == "--level") {
            const int highest = highest_level();
            int level = -1;
            if (!value.empty() && value.size() <= 2 && value.find_first_not_of("0123456789") == std::string::npos)
                level = std::stoi(value);
            if (level < 0 || level > highest)
                return usage_error("--level takes a number from 0 to " + std::to_string(highest) + ", not '" +
                                   value + "'", "create");
            options.level = level;
        } else if (name == "--separator") {
            if (value == "/") options.separator = u'/';
            else if (value == "\\") options.separator = u'\\';
            else return usage_error("--separator takes '/' or '\\', not '" + value + "'", "create");
        }
    }
    if (args.operands.size() != 2) return usage_error("create takes an output archive and a directory", "create");
    options.output = args.operands[0];
    options.directory = args.operands[1];

    ProgressLine line;
    CreateResult result = create_archive(options, [&](const CreateProgress& p) {
        line.show_bytes("packed", p.bytes_done, p.bytes_total);
    });
    line.clear();
    report_skipped(result.skipped);
    if (result.status != CreateStatus::ok) {
        report_create_failure(result);
        return exit_failure;
    }
    report_windows_skips(result.windows_skips);
    platform::print_err("%s", ansi_fates_text(result.ansi_skipped, result.ansi_respelt).c_str());
    return exit_ok;
}
