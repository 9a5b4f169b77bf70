// list_command.cpp - tolvane-pack list and test: the table of entries as tolvane would treat
// them, in lines or in JSON, and the test of every entry.
#include <cstdio>
#include <new>
#include <string>

#include "command.h"
#include "image_description.h"
#include "inspect.h"
#include "platform.h"
#include "progress_line.h"
#include "texts.h"

namespace {

// Runs the two commands that judge an archive's entries without writing files. run_list turns its
// options into a ListForm for list, which opens the archive, prints a head and then one text per
// entry as inspect_directory reports it. run_test hands inspect_archive two callbacks, one for
// entries and one for progress, and counts the entries whose state is a failure. Both pass the
// archive's own status through report_archive_failure first, but bad entries change only the exit
// status of test.
enum class ListForm { lines, long_lines, json };

// Nothing is printed until the directory has been read and checked; then every entry is
// printed as it comes, so memory holds the table and no more.
int list(const std::string& archive, ListForm form) {
    InspectResult result;
    platform::File file;
    ArchiveDirectory directory;
    result.status = open_archive(archive, file, directory, result.error, result.foreign);
    if (!report_archive_failure(archive, result)) return exit_failure;
    const bool json = form == ListForm::json, long_listing = form == ListForm::long_lines;
    platform::print_out("%s", json ? json_listing_head(archive, directory).c_str() : list_head_text(long_listing));
    ImageDescriber describer;
    inspect_directory(file.get(), directory, InspectMode::list, [&](const EntryReport& e) {
        ImageReport image;
        if (json || long_listing) image = describer.describe(file.get(), directory.file_size, e.record);
        const std::string line = json ? json_entry_text(e, image) : list_row_text(e, image, long_listing);
        platform::print_out("%s", line.c_str());
    });
    if (json) platform::print_out("%s]}\n", directory.trailer.entry_count ? "\n" : "");
    return exit_ok;
}

}  // namespace

int run_list(int argc, char** argv) {
    Arguments args;
    std::string problem;
    if (!parse(argc, argv, {{{"--json"}, {"--long", "-l"}}}, args, problem)) return usage_error(problem, "list");
    if (args.operands.size() != 1) return usage_error("list takes one archive", "list");
    const bool json = args.has("--json"), long_listing = args.has("--long");
    if (json && long_listing) return usage_error("list takes --json or -l, not both", "list");
    const std::string& archive = args.operands[0];
    try {
        return list(archive, json ? ListForm::json : long_listing ? ListForm::long_lines : ListForm::lines);
    } catch (const std::bad_alloc&) {
        InspectResult result;
        result.status = ArchiveStatus::out_of_memory;
        report_archive_failure(archive, result);
        return exit_failure;
    }
}

int run_test(int argc, char** argv) {
    Arguments args;
    std::string problem;
    if (!parse(argc, argv, {{{"--windows"}}}, args, problem)) return usage_error(problem, "test");
    if (args.operands.size() != 1) return usage_error("test takes one archive", "test");
    const std::string& archive = args.operands[0];
    const NameRules rules = args.options.empty() ? NameRules::this_system : NameRules::windows_too;

    ProgressLine line;
    std::uint32_t failures = 0;
    std::size_t ansi_skipped = 0, ansi_respelt = 0;
    InspectResult result = inspect_archive(
        archive, InspectMode::test,
        [&](const EntryReport& e) {
            const StateText& row = state_text(e.state);
            ansi_skipped += e.ansi.kind == AnsiFate::skipped;
            ansi_respelt += e.ansi.kind == AnsiFate::respelt;
            if (e.on_windows != ContainmentBreak::none && rules == NameRules::this_system) {
                line.clear();
                std::fflush(stdout);
                report_windows_skips({{"entry " + std::to_string(e.index + 1) + " (" + e.path + ")", e.on_windows}});
            }
            if (!row.failure) return;
            ++failures;
            line.clear();
            std::string name = e.state == EntryState::name_too_long
                                   ? "a name of " + std::to_string(e.path.size()) + " bytes"
                                   : printable_name(e.path);
            platform::print_out("entry %u (%s): %s\n", e.index + 1, name.c_str(),
                        fill(row.problem, entry_values(e)).c_str());
            std::fflush(stdout);
        },
        [&](const InspectProgress& p) {
            line.show_bytes("tested", p.bytes_done, p.bytes_total);
        },
        rules);
    line.clear();
    if (!report_archive_failure(archive, result)) return exit_failure;
    std::fflush(stdout);
    platform::print_err("%s", ansi_fates_text(ansi_skipped, ansi_respelt).c_str());
    if (failures == 0) {
        platform::print_out("%s: intact, %u %s\n", archive.c_str(), result.entry_count,
                    result.entry_count == 1 ? "entry" : "entries");
        return exit_ok;
    }
    platform::print_out("%s: %u of %u entries would not be extracted as they are meant to\n", archive.c_str(),
                failures, result.entry_count);
    return exit_failure;
}
