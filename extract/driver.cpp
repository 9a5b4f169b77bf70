// driver.cpp - the extraction core's run: open the archive, read and check its directory, open
// the output directory, then walk the table (walk.h).
#include "driver.h"

#include <cstdlib>
#include <new>
#include <string>

#include "directory.h"
#include "platform.h"
#include "walk.h"

namespace {

ExtractResult failed(RunFailure failure, int error = 0) {
    ExtractResult result;
    result.status = exit_fatal;
    result.failure = failure;
    result.error = error;
    return result;
}

ExtractResult extract(const std::string& archive_path, const ExtractOptions& options, unsigned jobs) {
    platform::File archive(platform::open_for_reading(archive_path));
    if (!archive.is_open()) return failed(RunFailure::archive_not_opened, platform::last_error());

    ArchiveDirectory directory;
    const DirectoryStatus read = read_directory(archive.get(), directory);
    if (read != DirectoryStatus::ok) return unread_directory(read, directory.error);

    // Without it every name would come out empty.
    if (directory.trailer.entry_count > 0 && !platform::start_name_conversion())
        return failed(RunFailure::names_not_converted, platform::last_error());

    platform::OutputDirectory output;
    if (!output.open(options.output_directory)) return failed(RunFailure::output_not_opened, platform::last_error());
    output.follow_links(options.follow_links);

    ExtractResult result;
    walk_archive(archive.get(), directory, output, options, jobs, result);
    return result;
}

// TOLVANE_JOBS as a count from 1 to 256; 0 when unset or anything else.
unsigned jobs_from_environment() {
    const char* text = std::getenv("TOLVANE_JOBS");
    if (!text || !*text) return 0;
    char* end = nullptr;
    const unsigned long jobs = std::strtoul(text, &end, 10);
    if (*end != '\0' || jobs < 1 || jobs > 256) return 0;
    return static_cast<unsigned>(jobs);
}

}  // namespace

ExtractResult unread_directory(DirectoryStatus read, int error) {
    if (read == DirectoryStatus::read_failed) return failed(RunFailure::archive_not_read, error);
    ExtractResult result = failed(RunFailure::damaged_archive);
    result.damage = read;
    return result;
}

unsigned default_jobs() {
    // Past twelve the measured corpora gain nothing more.
    constexpr unsigned most = 12;
    const unsigned processors = platform::usable_processors();
    return processors < most ? processors : most;
}

ExtractResult extract_archive(const std::string& archive_path, const ExtractOptions& options) {
    unsigned jobs = options.jobs;
    if (jobs == 0) jobs = jobs_from_environment();
    if (jobs == 0) jobs = default_jobs();
    try {
        return extract(archive_path, options, jobs);
    } catch (const std::bad_alloc&) {
        return failed(RunFailure::out_of_memory);
    }
}
