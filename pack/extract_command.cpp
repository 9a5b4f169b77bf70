// extract_command.cpp - the program side of tolvane-pack extract: its options, the choice of
// entries, and the lines it adds to the extractor's own messages.
#include "command.h"

#include <cstdint>
#include <cstdio>
#include <string>
#include <unordered_set>
#include <vector>

#include "directory.h"
#include "driver.h"
#include "entry_patterns.h"
#include "extract_stdout.h"
#include "names.h"
#include "outcome_text.h"
#include "platform.h"
#include "progress_line.h"

namespace {

struct ExtractCommand {
    std::string archive;
    std::vector<std::string> patterns;
    ExtractOptions options;
    bool verbose = false;
    bool to_stdout = false;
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
        } else if (arg == "-O" || arg == "--to-stdout") {
            command.to_stdout = true;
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
    if (command.to_stdout && (!command.options.output_directory.empty() || command.options.keep_existing)) {
        problem = std::string(command.options.keep_existing ? "--keep" : "-C") + " has no use with -O, which writes no files";
        return false;
    }
    return true;
}

// True when one of `patterns` chooses `record`, or when there are none; marks in `matched`
// each pattern that does.
bool chosen(const std::vector<EntryPattern>& patterns, const EntryRecord& record, std::vector<bool>* matched) {
    if (patterns.empty()) return true;
    std::u16string name = decode_name(record);
    name = name.substr(0, name.find(u'\0'));
    bool any = false;
    for (std::size_t i = 0; i < patterns.size(); ++i) {
        if (!patterns[i].matches(name)) continue;
        any = true;
        if (!matched) break;
        (*matched)[i] = true;
    }
    return any;
}

// Makes the directories above `directory`, outermost first, so that the driver, which makes
// the last one, finds its parent. Only once the archive's directory reads: a damaged archive
// leaves nothing behind.
void make_parents(const std::string& archive, const std::string& directory) {
    {
        platform::File file(platform::open_for_reading(archive));
        ArchiveDirectory read;
        if (!file.is_open() || read_directory(file.get(), read) != DirectoryStatus::ok) return;
    }
    const bool backslash = platform::name_rules().backslash_separates;
    for (std::size_t i = 1; i < directory.size(); ++i) {
        if (directory[i] == '/' || (backslash && directory[i] == '\\')) platform::make_directory(directory.substr(0, i));
    }
}

// The bytes the chosen entries extract to, for the progress line; 0 when the archive's
// directory does not read, and the driver will say why.
std::uint64_t chosen_bytes(const std::string& archive, const std::vector<EntryPattern>& patterns) {
    platform::File file(platform::open_for_reading(archive));
    ArchiveDirectory directory;
    if (!file.is_open() || read_directory(file.get(), directory) != DirectoryStatus::ok) return 0;
    std::uint64_t total = 0;
    RecordCursor cursor(directory);
    for (std::uint32_t index = 0; index < directory.trailer.entry_count; ++index) {
        const EntryRecord record = cursor.next();
        if (chosen(patterns, record, nullptr)) total += extracted_size(record);
    }
    return total;
}

// Files --keep left as they were, each named once (two entries of one name leave one file
// alone); more than a few are counted in one line unless `verbose`.
void report_kept(const std::vector<OutputPath>& paths, bool verbose) {
    std::vector<std::string> kept;
    std::unordered_set<std::string> seen;
    for (const OutputPath& path : paths)
        if (seen.insert(native_path(path)).second) kept.push_back(native_path(path));
    if (kept.empty()) return;
    if (!verbose && kept.size() > listed_one_by_one) {
        platform::print_err("tolvane-pack: left %zu existing files as they were; -v lists them\n", kept.size());
        return;
    }
    std::string names;
    for (const std::string& path : kept) names += "\n  " + printable_name(path);
    platform::print_err("tolvane-pack: left %zu existing %s as %s:%s\n", kept.size(),
                 kept.size() == 1 ? "file" : "files", kept.size() == 1 ? "it was" : "they were", names.c_str());
}

}  // namespace

int run_extract(int argc, char** argv) {
    ExtractCommand command;
    command.options.follow_links = false;
    std::string problem;
    if (!parse(argc, argv, command, problem)) return usage_error(problem);

    std::u16string root;
    if (!platform::utf16_from_narrow(command.options.output_directory, root)) root.clear();
    std::vector<EntryPattern> patterns;
    for (const std::string& pattern : command.patterns) {
        std::u16string units;
        if (!platform::utf16_from_narrow(pattern, units))
            return usage_error("the pattern " + printable_name(pattern) +
                               " is not valid in the character encoding of the current locale");
        patterns.emplace_back(std::move(units), root);
    }
    std::vector<bool> matched(patterns.size(), false);
    std::function<bool(const EntryRecord&, const OutputPath&)> select;
    if (!patterns.empty())
        select = [&](const EntryRecord& record, const OutputPath&) { return chosen(patterns, record, &matched); };
    const auto report_unmatched = [&](bool whole_walk) {
        // A run that stopped early has not seen every entry, so the patterns are judged only
        // after a whole walk.
        bool unmatched = false;
        for (std::size_t i = 0; i < patterns.size() && whole_walk; ++i) {
            if (matched[i]) continue;
            platform::print_err("tolvane-pack: no entry matches %s\n", printable_name(command.patterns[i]).c_str());
            unmatched = true;
        }
        return unmatched;
    };
    if (command.to_stdout) {
        bool walked = false;
        const int status = extract_to_stdout(command.archive, select, command.verbose, walked);
        return report_unmatched(walked) ? exit_failure : status;
    }
    // As tolvane: an output that is a pipe whose reader goes away is a failed write.
    platform::ignore_broken_pipes();
    command.options.select = select;
    ProgressLine line;
    if (!command.options.output_directory.empty()) make_parents(command.archive, command.options.output_directory);
    // Names the system cannot hold are the user's to hear about; where it holds every name
    // (Windows, in UTF-8) the warning never comes.
    command.options.warn_replaced_names = true;
    const std::uint64_t total = line.enabled() ? chosen_bytes(command.archive, patterns) : 0;
    std::uint64_t done = 0;
    // tolvane passes over these in silence, status 0; here they make the status 1.
    bool skipped_outside = false;
    bool written_as_stored = false;
    std::vector<OutputPath> kept;
    command.options.told = [&](const EntryOutcome& outcome) {
        // tolvane's own words first; the progress line's cursor stands at its start for them.
        const std::string text = outcome_text(outcome);
        if (!text.empty()) platform::print_err("%s", text.c_str());
        switch (outcome.verdict) {
            case EntryVerdict::outside_directory:
                skipped_outside = true;
                break;
            case EntryVerdict::kept:
                kept.push_back(outcome.path);
                break;
            case EntryVerdict::written_as_stored:
                line.clear();
                platform::print_err("%s: its compressed data does not inflate; written as stored\n",
                                    printable_name(outcome.path).c_str());
                written_as_stored = true;
                [[fallthrough]];
            case EntryVerdict::written:
                if (command.verbose) {
                    line.clear();
                    platform::print_out("%s\n", printable_name(native_path(outcome.path)).c_str());
                }
                done += extracted_size(outcome.record);
                line.show_bytes("extracted", done, total);
                break;
            default:
                break;
        }
    };

    const ExtractResult result = extract_archive(command.archive, command.options);
    line.clear();
    const std::string failure = failure_text(result, command.archive, command.options.output_directory);
    if (!failure.empty()) platform::print_err("%s", failure.c_str());
    const int status =
        result.status == exit_ok && !skipped_outside && !written_as_stored ? exit_ok : exit_failure;
    const bool unmatched = report_unmatched(result.status != exit_fatal);
    report_kept(kept, command.verbose);
    return unmatched ? exit_failure : status;
}
