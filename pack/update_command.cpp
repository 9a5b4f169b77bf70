// update_command.cpp - tolvane-pack update: its options, its listing and its exit statuses.
#include <cstdio>
#include <string>

#include "command.h"
#include "update.h"

namespace {

// Runs the update subcommand from its arguments to its exit status. The parsed options go to
// update_archive, and its result drives all that is printed. Skipped files are reported first,
// even when the update failed; a failure of the archive, or else of the files, then ends the run
// before any listing. Otherwise come the changes, the unmatched entries that were kept and a
// closing line of totals, with the two helpers supplying their wording.
const char* action_word(UpdateAction action) {
    switch (action) {
        case UpdateAction::replaced: return "replaced";
        case UpdateAction::added: return "added";
        case UpdateAction::removed: return "removed";
        case UpdateAction::missing: return "missing";
    }
    return "";
}

std::string why_unmatched(const UnmatchedEntry& e) {
    // Entry numbers count from 0 in the data and from 1 on screen, so an `other` of 4 is shown as
    // entry 5. Only the path_conflict and duplicate texts use it.
    const std::string other = std::to_string(e.other + 1);
    switch (e.state) {
        case EntryState::ok: break;
        case EntryState::name_too_long:
            return "tolvane skips it: its name needs " + std::to_string(e.path.size()) + " bytes";
        case EntryState::outside_directory: return "tolvane skips it: it would be written outside the directory";
        case EntryState::payload_outside: return "tolvane skips it: its data lies outside the archive";
        case EntryState::read_failed: return "its data is unreadable";
        case EntryState::bad_stream: return "its compressed data does not inflate";
        case EntryState::not_a_file_name: return "not a file name";
        case EntryState::component_too_long: return "a component is longer than this file system takes";
        case EntryState::path_conflict: return "a file and a directory of entry " + other + " share a path";
        case EntryState::duplicate: return "entry " + other + " has the same path";
        case EntryState::name_replaced: return "characters this locale's encoding lacks became \"+\"";
        case EntryState::name_cut: return "a zero character cuts its name short";
    }
    return "";
}

}  // namespace

int run_update(int argc, char** argv) {
    Arguments args;
    std::string problem;
    if (!parse(argc, argv, {"--remove-missing", "--dry-run"}, {}, args, problem)) return usage_error(problem);
    if (args.operands.size() != 2) return usage_error("update takes an archive and a directory");
    UpdateOptions options;
    options.archive = args.operands[0];
    options.directory = args.operands[1];
    for (const auto& option : args.options) {
        if (option.first == "--remove-missing") options.remove_missing = true;
        if (option.first == "--dry-run") options.dry_run = true;
    }

    UpdateResult result = update_archive(options);
    report_skipped(result.files.skipped);
    if (result.archive != ArchiveStatus::ok) {
        InspectResult failure;
        failure.status = result.archive;
        failure.error = result.archive_error;
        // A failed read with error 0 left no system error to describe, so the early end of the
        // archive is named here instead of going through report_archive_failure.
        if (result.archive == ArchiveStatus::read_failed && failure.error == 0) {
            platform::print_err("tolvane-pack: cannot read %s (the archive ended early)\n",
                         printable_name(options.archive).c_str());
            return exit_failure;
        }
        report_archive_failure(options.archive, failure);
        return exit_failure;
    }
    if (result.files.status != CreateStatus::ok) {
        report_create_failure(result.files);
        return exit_failure;
    }

    // Indexed by the numeric value of UpdateAction: replaced, added and removed must stay 0, 1 and
    // 2 to match the sums below, and a value above 3 would write past the array.
    std::size_t counts[4] = {};
    for (const UpdateChange& change : result.changes) {
        ++counts[static_cast<int>(change.action)];
        platform::print_out("%s %s%s\n", action_word(change.action), printable_name(change.path).c_str(),
                    change.action == UpdateAction::missing ? " (its entry is kept)" : "");
    }
    for (const UnmatchedEntry& e : result.unmatched)
        platform::print_out("kept entry %u (%s): %s\n", e.index + 1, printable_name(e.path).c_str(),
                    why_unmatched(e).c_str());
    const std::size_t replaced = counts[0], added = counts[1], removed = counts[2];
    const std::string archive = printable_name(options.archive);
    // Missing files are left out of this sum because their entries are kept. Two missing files and
    // nothing else give two listed lines followed by "no changes", in a dry run as well.
    if (replaced + added + removed == 0)
        platform::print_out("%s: no changes\n", archive.c_str());
    else if (options.dry_run)
        platform::print_out("%s: would replace %zu, add %zu, remove %zu; nothing written\n", archive.c_str(), replaced,
                    added, removed);
    else
        platform::print_out("%s: replaced %zu, added %zu, removed %zu; %u entries\n", archive.c_str(), replaced, added,
                    removed, result.entry_count);
    return exit_ok;
}
