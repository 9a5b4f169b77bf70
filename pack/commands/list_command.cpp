// list_command.cpp - tolvane-pack list and test: the table of entries as tolvane would treat
// them, in lines or in JSON, and the test of every entry.
#include <cinttypes>
#include <cstdio>
#include <new>
#include <string>

#include "command.h"
#include "image_description.h"
#include "inspect.h"
#include "json.h"
#include "platform.h"
#include "progress_line.h"
#include "texts.h"

int run_list(int argc, char** argv) {
    Arguments args;
    std::string problem;
    if (!parse(argc, argv, {{{"--json"}, {"--long", "-l"}}}, args, problem)) return usage_error(problem);
    if (args.operands.size() != 1) return usage_error("list takes one archive");
    const bool json = args.has("--json"), long_listing = args.has("--long");
    if (json && long_listing) return usage_error("list takes --json or -l, not both");
    const std::string& archive = args.operands[0];

    // Nothing is printed until the directory has been read and checked; then every entry is
    // printed as it comes, so memory holds the table and no more.
    InspectResult result;
    try {
        platform::File file;
        ArchiveDirectory directory;
        result.status = open_archive(archive, file, directory, result.error);
        if (!report_archive_failure(archive, result)) return exit_failure;
        if (json) {
            platform::print_out("{\"archive\": %s, \"file_size\": %" PRIu64 ", \"entry_count\": %u, \"entries\": [",
                        json_string_narrow(archive).c_str(), directory.file_size, directory.trailer.entry_count);
        } else if (long_listing) {
            platform::print_out("%10s  %10s  %-10s  %-14s  %s\n", "stored", "unpacked", "method", "image", "name");
        } else {
            platform::print_out("%10s  %10s  %-10s  %s\n", "stored", "unpacked", "method", "name");
        }
        ImageDescriber describer;
        inspect_directory(file.get(), directory, InspectMode::list, [&](const EntryReport& e) {
            const EntryRecord& r = e.record;
            ImageReport image;
            if (json || long_listing) image = describer.describe(file.get(), directory.file_size, r);
            if (long_listing) {
                const std::string problem = image.bitmap ? image_problem(image) : "";
                platform::print_out("%10u  %10u  %-10s  %-14s  %s%s%s\n", payload_length(r), r.unpacked_size,
                            is_compressed(r) ? "compressed" : "stored", image_column(image).c_str(),
                            printable_name(native_path(e.path)).c_str(), list_mark(e).c_str(),
                            problem.empty() ? "" : ("  (image: " + problem + ")").c_str());
                return;
            }
            if (!json) {
                platform::print_out("%10u  %10u  %-10s  %s%s\n", payload_length(r), r.unpacked_size,
                            is_compressed(r) ? "compressed" : "stored",
                            printable_name(native_path(e.path)).c_str(), list_mark(e).c_str());
                return;
            }
            std::string line = e.index == 0 ? "\n    " : ",\n    ";
            line += "{\"index\": " + std::to_string(e.index + 1) +
                    ", \"data_offset\": " + std::to_string(r.data_offset) +
                    ", \"stored_size\": " + std::to_string(r.stored_size) +
                    ", \"unpacked_size\": " + std::to_string(r.unpacked_size) +
                    ", \"payload_length\": " + std::to_string(payload_length(r)) +
                    ", \"compressed\": " + (is_compressed(r) ? "true" : "false") +
                    ", \"name\": " + json_string(decode_name(r)) +
                    ", \"path\": " + json_string_narrow(native_path(e.path)) +
                    ", \"path_hex\": \"" + hex_bytes(native_path(e.path)) + "\"" +
                    ", \"status\": \"" + state_text(e.state).word + "\"";
            if (e.state == EntryState::duplicate || e.state == EntryState::path_conflict)
                line += ", \"other\": " + std::to_string(e.other + 1);
            if (image.bitmap) line += ", \"image\": " + image_json(image);
            line += "}";
            platform::print_out("%s", line.c_str());
        });
        if (json) platform::print_out("%s]}\n", directory.trailer.entry_count ? "\n" : "");
    } catch (const std::bad_alloc&) {
        result.status = ArchiveStatus::out_of_memory;
        report_archive_failure(archive, result);
        return exit_failure;
    }
    return exit_ok;
}

int run_test(int argc, char** argv) {
    Arguments args;
    std::string problem;
    if (!parse(argc, argv, {{{"--windows"}}}, args, problem)) return usage_error(problem);
    if (args.operands.size() != 1) return usage_error("test takes one archive");
    const std::string& archive = args.operands[0];
    const NameRules rules = args.options.empty() ? NameRules::this_system : NameRules::windows_too;

    ProgressLine line;
    std::uint32_t failures = 0;
    InspectResult result = inspect_archive(
        archive, InspectMode::test,
        [&](const EntryReport& e) {
            const StateText& row = state_text(e.state);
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
    if (failures == 0) {
        platform::print_out("%s: intact, %u %s\n", archive.c_str(), result.entry_count,
                    result.entry_count == 1 ? "entry" : "entries");
        return exit_ok;
    }
    platform::print_out("%s: %u of %u entries would not be extracted as they are meant to\n", archive.c_str(),
                failures, result.entry_count);
    return exit_failure;
}
