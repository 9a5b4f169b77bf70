// update_command.cpp - tolvane-pack update: its options, its listing and its exit statuses.
#include <cstdio>
#include <string>
#include <vector>

#include "command.h"
#include "platform.h"
#include "progress_line.h"
#include "texts.h"
#include "update.h"

int run_update(int argc, char** argv) {
    Arguments args;
    std::string problem;
    const Syntax syntax{{{"--remove-missing"}, {"--dry-run"}, {"--force"}, {"--older"}, {"--verbose", "-v"},
                         {"--exclude", nullptr, true}}};
    if (!parse(argc, argv, syntax, args, problem)) return usage_error(problem);
    if (args.operands.size() != 2) return usage_error("update takes an archive and a directory");
    UpdateOptions options;
    options.archive = args.operands[0];
    options.directory = args.operands[1];
    bool verbose = false;
    for (const auto& [name, value] : args.options) {
        if (name == "--remove-missing") options.remove_missing = true;
        if (name == "--dry-run") options.dry_run = true;
        if (name == "--force") options.force = true;
        if (name == "--older") options.older = true;
        if (name == "--verbose") verbose = true;
        if (name == "--exclude") options.exclude.push_back(value);
    }

    ProgressLine line;
    UpdateResult result = update_archive(options, [&](const UpdateProgress& p) {
        line.show_bytes(p.writing ? "wrote" : "compared", p.bytes_done, p.bytes_total);
    });
    line.clear();
    report_skipped(result.files.skipped, !options.dry_run);
    if (result.archive != ArchiveStatus::ok) {
        InspectResult failure;
        failure.status = result.archive;
        failure.error = result.archive_error;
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
    if (result.refusal != UpdateRefusal::none) {
        platform::print_err("%s", refusal_text(options, result).c_str());
        return exit_failure;
    }
    report_windows_skips(result.files.windows_skips);

    std::size_t counts[5] = {};
    for (const UpdateChange& change : result.changes) ++counts[static_cast<int>(change.action)];
    const std::size_t replaced = counts[0], added = counts[1], removed = counts[2], missing = counts[3],
                      older = counts[4];
    const std::string archive = printable_name(options.archive);
    const bool list_missing = verbose || missing <= listed_one_by_one;
    for (const UpdateChange& change : result.changes) {
        if (change.action == UpdateAction::missing && !list_missing) continue;
        if (change.action == UpdateAction::kept_older) {
            platform::print_out("kept %s: %s is newer than %s\n", printable_name(native_path(change.entry)).c_str(),
                        archive.c_str(), printable_name(change.path).c_str());
            continue;
        }
        platform::print_out("%s %s%s\n", action_word(change.action), printable_name(change.path).c_str(),
                    change.action == UpdateAction::missing ? " (its entry is kept)" : "");
    }
    if (!list_missing)
        platform::print_out("%zu entries have no file in %s and are kept; -v lists them\n", missing,
                    printable_name(options.directory).c_str());
    if (verbose || result.unmatched.size() <= listed_one_by_one) {
        for (const UnmatchedEntry& e : result.unmatched)
            platform::print_out("kept entry %u (%s): %s\n", e.index + 1, printable_name(e.path).c_str(),
                        why_unmatched(e).c_str());
    } else {
        platform::print_out("%zu entries no file can stand for are kept as they are; -v lists them\n",
                    result.unmatched.size());
    }
    if (replaced + added + removed == 0)
        platform::print_out("%s: no changes\n", archive.c_str());
    else if (options.dry_run)
        platform::print_out("%s: would replace %zu, add %zu, remove %zu; nothing written\n", archive.c_str(), replaced,
                    added, removed);
    else
        platform::print_out("%s: replaced %zu, added %zu, removed %zu; %u entries\n", archive.c_str(), replaced, added,
                    removed, result.entry_count);
    if (older > 0) {
        platform::print_err("tolvane-pack: %zu %s older than %s, so %s not put in; --older puts such files in\n",
                     older, older == 1 ? "file differs from its entry but is" : "files differ from their entries but are",
                     archive.c_str(), older == 1 ? "it was" : "they were");
        return exit_failure;
    }
    return exit_ok;
}
