// extract_command.cpp - the program side of tolvane-pack extract: its options, the choice of
// entries, and the lines it adds to the extractor's own messages.
#include "command.h"

#include <cstdio>
#include <string>
#include <unordered_set>
#include <vector>

#include "driver.h"
#include "names.h"
#include "entry_patterns.h"
#include "platform.h"

namespace {

struct ExtractCommand {
    std::string archive;
    std::vector<std::string> patterns;
    ExtractOptions options;
    bool verbose = false;
};

// Options may stand anywhere; "--" ends them. False with `problem` for a bad command line.
bool parse(int argc, char** argv, ExtractCommand& command, std::string& problem) {
    std::vector<std::string> operands;
    bool options_done = false;
    for (int i = 2; i < argc; ++i) {
        const std::string arg = argv[i];
        if (options_done || arg.size() < 2 || arg[0] != '-') {
            operands.push_back(arg);
        } else if (arg == "--") {
            options_done = true;
        } else if (arg == "-C") {
            if (i + 1 >= argc) {
                problem = "-C needs a directory";
                return false;
            }
            command.options.output_directory = argv[++i];
        } else if (arg.compare(0, 2, "-C") == 0) {
            command.options.output_directory = arg.substr(2);
        } else if (arg == "--keep") {
            command.options.keep_existing = true;
        } else if (arg == "-v") {
            command.verbose = true;
        } else if (arg == "--follow-links") {
            command.options.follow_links = true;
        } else {
            problem = "unknown option " + arg;
            return false;
        }
    }
    if (operands.empty()) {
        problem = "extract takes an archive";
        return false;
    }
    command.archive = operands[0];
    command.patterns.assign(operands.begin() + 1, operands.end());
    return true;
}

}  // namespace

int run_extract(int argc, char** argv) {
    ExtractCommand command;
    command.options.follow_links = false;
    std::string problem;
    if (!parse(argc, argv, command, problem)) return usage_error(problem);

    std::vector<std::u16string> patterns;
    for (const std::string& pattern : command.patterns) {
        std::u16string units;
        if (!platform::utf16_from_narrow(pattern, units))
            return usage_error("the pattern " + printable_name(pattern) +
                               " is not valid in the character encoding of the current locale");
        patterns.push_back(std::move(units));
    }
    std::vector<bool> matched(patterns.size(), false);
    if (!patterns.empty()) {
        command.options.select = [&](const EntryRecord& record, const OutputPath&) {
            std::u16string name = decode_name(record);
            name = name.substr(0, name.find(u'\0'));
            bool chosen = false;
            for (std::size_t i = 0; i < patterns.size(); ++i) {
                if (pattern_matches(patterns[i], name)) matched[i] = chosen = true;
            }
            return chosen;
        };
    }
    // Names the system cannot hold are the user's to hear about; where it holds every name
    // (Windows, in UTF-8) the warning never comes.
    command.options.warn_replaced_names = true;
    if (command.verbose) {
        command.options.written = [](const OutputPath& path) {
            platform::print_out("%s\n", printable_name(native_path(path)).c_str());
        };
    }

    const ExtractResult result = extract_archive(command.archive, command.options);
    const int status = result.status == exit_ok ? exit_ok : exit_failure;
    // A run that stopped early has not seen every entry, so the patterns are judged only
    // after a whole walk.
    bool unmatched = false;
    for (std::size_t i = 0; i < patterns.size() && result.status != exit_fatal; ++i) {
        if (matched[i]) continue;
        platform::print_err("tolvane-pack: no entry matches %s\n", printable_name(command.patterns[i]).c_str());
        unmatched = true;
    }
    // Two entries of one name leave one file alone, named once.
    std::vector<std::string> kept;
    std::unordered_set<std::string> seen;
    for (const OutputPath& path : result.kept)
        if (seen.insert(native_path(path)).second) kept.push_back(native_path(path));
    if (!kept.empty()) {
        std::string names;
        for (const std::string& path : kept) names += "\n  " + printable_name(path);
        platform::print_err("tolvane-pack: left %zu existing %s as %s:%s\n", kept.size(),
                     kept.size() == 1 ? "file" : "files", kept.size() == 1 ? "it was" : "they were", names.c_str());
    }
    return unmatched ? exit_failure : status;
}
