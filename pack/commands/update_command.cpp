// update_command.cpp - tolvane-pack update: its options, its listing and its exit statuses.
#include <cstdio>
#include <string>
#include <vector>

#include "command.h"
#include "platform.h"
#include "progress_line.h"
#include "texts.h"
#include "update.h"

namespace {

// The command line's options; false after reporting a usage problem.
bool read_options(int argc, char** argv, UpdateOptions& options, bool& verbose, int& status) {
    Arguments args;
    std::string problem;
    // Only --exclude takes a value; the others are plain flags, and -v is a second spelling of
    // --verbose.
    const Syntax syntax{{{"--remove-missing"}, {"--dry-run"}, {"--force"}, {"--older"}, {"--verbose", "-v"},
                         {"--exclude", nullptr, true}}};
    if (!parse(argc, argv, syntax, args, problem)) {
        // usage_error's result goes out through `status`, which run_update returns unchanged when
        // this function gives false.
        status = usage_error(problem, "update");
        return false;
    }
    if (args.operands.size() != 2) {
        status = usage_error("update takes an archive and a directory", "update");
        return false;
    }
    options.archive = args.operands[0];
    options.directory = args.operands[1];
    // Only long names are compared, so -v has to arrive here as --verbose. A repeated flag changes
    // nothing, while each --exclude adds one more pattern.
    for (const auto& [name, value] : args.options) {
        if (name == "--remove-missing") options.remove_missing = true;
        if (name == "--dry-run") options.dry_run = true;
        if (name == "--force") options.force = true;
        if (name == "--older") options.older = true;
        if (name == "--verbose") verbose = true;
        if (name == "--exclude") options.exclude.push_back(value);
    }
    return true;
}

// False after reporting why nothing was updated.
bool report_failure(const UpdateOptions& options, const UpdateResult& result) {
    // The checks run from the archive to the files to the guards, and only the first that fails is
    // reported.
    if (result.archive != ArchiveStatus::ok) {
        // The archive's part of the result is copied into an InspectResult so that the shared
        // report_archive_failure can word it.
        InspectResult failure;
        failure.status = result.archive;
        failure.error = result.archive_error;
        failure.foreign = result.archive_format;
        // A failed read with no system error behind it has no error code to explain, so it gets
        // the text for an archive that ended.
        if (result.archive == ArchiveStatus::read_failed && failure.error == 0)
            platform::print_err("%s", archive_ended_text(options.archive).c_str());
        else
            report_archive_failure(options.archive, failure);
        return false;
    }
    if (result.files.status != CreateStatus::ok) {
        report_create_failure(result.files);
        return false;
    }
    if (result.refusal != UpdateRefusal::none) {
        platform::print_err("%s", refusal_text(options, result).c_str());
        return false;
    }
    return true;
}

// Kinds of change that are counted in one line, in the order of those lines.
constexpr UpdateAction collapsing[] = {UpdateAction::removed, UpdateAction::missing, UpdateAction::kept_unextracted,
                                       UpdateAction::kept_older, UpdateAction::kept_cut_off};

// Whether the changes of `action` are listed one by one. Entries an update keeps because
// their folder is gone are only ever counted, unless `verbose` lists them as well.
bool one_by_one(UpdateAction action, const UpdateCounts& counts, bool verbose) {
    // Replacements and additions are listed whatever their number, so they need no place in
    // `collapsing`.
    if (action == UpdateAction::replaced || action == UpdateAction::added) return true;
    // The limit is inclusive: a kind with exactly listed_one_by_one changes is still listed, and
    // one more turns it into a single line.
    return verbose || (action != UpdateAction::kept_unextracted && counts[action] <= listed_one_by_one);
}

// One line per change, each kind but replacements and additions counted past a few unless
// `verbose`.
void list_changes(const UpdateOptions& options, const UpdateResult& result, const UpdateCounts& counts,
                  bool verbose) {
    for (const UpdateChange& change : result.changes)
        if (one_by_one(change.action, counts, verbose)) platform::print_out("%s", change_text(options, change).c_str());
    for (UpdateAction action : collapsing) {
        // kept_unextracted gets its count line even when its entries were listed. With three such
        // entries, `verbose` prints three lines and then the count; otherwise the count stands
        // alone.
        const bool counted = !one_by_one(action, counts, verbose) || action == UpdateAction::kept_unextracted;
        // Without the test for zero, kept_unextracted would print a count line in an update that
        // has no such entry.
        if (counts[action] > 0 && counted)
            platform::print_out("%s", collapsed_text(options, action, counts[action]).c_str());
    }
    // An empty list takes the first branch and prints nothing, so the count line appears only for
    // a list past the limit.
    if (verbose || result.ansi_copies.size() <= listed_one_by_one) {
        for (const AnsiCopy& copy : result.ansi_copies) platform::print_out("%s", ansi_copy_text(copy).c_str());
    } else {
        platform::print_out("%s", ansi_copy_count_text(result.ansi_copies.size()).c_str());
    }
    if (verbose || result.unmatched.size() <= listed_one_by_one) {
        for (const UnmatchedEntry& e : result.unmatched) platform::print_out("%s", unmatched_text(e).c_str());
    } else {
        platform::print_out("%s", unmatched_count_text(result.unmatched.size()).c_str());
    }
}

}  // namespace

// Reads the options, runs the update with a progress line, then reports in order: skipped nodes, a
// failure if there was one, the changes, the summary and the warnings.
int run_update(int argc, char** argv) {
    UpdateOptions options;
    bool verbose = false;
    int status = exit_ok;
    if (!read_options(argc, argv, options, verbose, status)) return status;

    ProgressLine line;
    // The callback draws on `line` by reference while update_archive runs; the result comes back
    // only when it is done.
    UpdateResult result = update_archive(options, [&](const UpdateProgress& p) {
        line.show_bytes(p.writing ? "wrote" : "compared", p.bytes_done, p.bytes_total);
    });
    // Cleared first, so that the messages below don't run into what is left of the progress line.
    line.clear();
    // Skipped nodes are reported before the failure check, so they show even when the update
    // fails. A dry run writes no archive, hence the negated flag.
    report_skipped(result.files.skipped, !options.dry_run);
    if (!report_failure(options, result)) return exit_failure;
    report_windows_skips(result.files.windows_skips);

    const UpdateCounts counts = count_changes(result);
    list_changes(options, result, counts, verbose);
    platform::print_out("%s", update_summary_text(options, result, counts).c_str());
    const std::size_t older = counts[UpdateAction::kept_older], cut_off = counts[UpdateAction::kept_cut_off];
    if (older > 0) platform::print_err("%s", older_text(options, older).c_str());
    if (cut_off > 0) platform::print_err("%s", cut_off_text(cut_off).c_str());
    // Entries kept as older or cut off make the exit status a failure although the update went
    // through: two older and none cut off already give exit_failure.
    return older + cut_off > 0 ? exit_failure : exit_ok;
}
