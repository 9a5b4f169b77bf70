// outcome_text.cpp - the extractor's messages.
#include "outcome_text.h"


#include "names.h"
#include "platform.h"
#include "verdict.h"

namespace {

// Puts an extraction's results into words, without printing anything. outcome_text builds the
// lines for one entry, with verdict_text supplying the last of them, and failure_text the line for
// a run that ended outside any entry. Both share open_failure and the system's error texts, and
// both give an empty string when there is nothing to say.
std::string open_failure(const std::string& shown, int error) {
    return "Could not open " + shown + " (" + platform::error_text(error) + ")\n";
}

std::string write_failure(const std::string& shown, int error) {
    return "Could not write " + shown + " (" + platform::error_text(error) + ")\n";
}

std::string skipped(const std::string& shown, const std::string& why) { return "Skipped " + shown + ": " + why + "\n"; }

// The name is put into words only for an outcome that names it: saying nothing needs no memory.
std::string verdict_text(const EntryOutcome& o) {
    switch (o.verdict) {
        case EntryVerdict::written:
        case EntryVerdict::written_as_stored:
        case EntryVerdict::kept:
        case EntryVerdict::stopped:
            return "";
        case EntryVerdict::name_too_long:
            // The entry is named by its place in the table instead of its overlong path. `index`
            // counts from 0, so index 0 of 12 reads "entry 1 of 12".
            return "Skipped entry " + std::to_string(o.index + 1) + " of " + std::to_string(o.entry_count) + ": " +
                   verdict_reason(Verdict::name_too_long, o.path) + "\n";
        case EntryVerdict::outside_directory:
            return skipped(printable_name(o.path), verdict_reason(Verdict::outside_directory, o.path));
        case EntryVerdict::payload_outside:
            return skipped(printable_name(o.path), verdict_reason(Verdict::payload_outside, o.path));
        case EntryVerdict::link_in_the_way:
            // Both the path and the link are escaped, since control bytes in either could break
            // the line.
            return skipped(printable_name(o.path), "the symbolic link " + printable_name(o.link) + " is in the way");
        case EntryVerdict::is_the_archive:
            return skipped(printable_name(o.path), "it is the archive being read");
        case EntryVerdict::read_failed:
            return skipped(printable_name(o.path), "could not read its data (" + read_error_text(o.error) + ")");
        case EntryVerdict::not_a_file_name:
            return skipped(printable_name(o.path), "it is not a file name");
        case EntryVerdict::open_failed:
            return open_failure(printable_name(o.path), o.error);
        case EntryVerdict::write_failed:
            return write_failure(printable_name(o.path), o.error);
    }
    // Each verdict returns inside the switch, so only a value outside the enumeration gets here.
    return "";
}

}  // namespace

std::string read_error_text(int error) {
    // 0 is not a system error here: it marks an archive that ended before the read was complete.
    return error ? platform::error_text(error) : "the archive ended early";
}

// An entry can produce up to three lines, for instance renamed, replaced and then a failed write.
// The two notes are independent of the verdict and come before it.
std::string outcome_text(const EntryOutcome& o) {
    std::string text;
    if (o.renamed)
        text += "Renamed " + printable_name(o.path) + ": characters this system's encoding cannot hold became \"+\"\n";
    // Two different names can convert to the same path, so shown_entry_name is used: it adds the
    // exact name where the path does not spell it, which keeps the two apart.
    if (o.replaced)
        text += "Replaced " + shown_entry_name(o.replaced_entry) + " with " + shown_entry_name(o.record) +
                ": both names lead to the same file\n";
    return text + verdict_text(o);
}

std::string failure_text(const ExtractResult& result, const std::string& archive_path,
                         const std::string& output_directory) {
    // The archive and directory paths go in as the caller gave them, without the escaping that
    // entry names get.
    switch (result.failure) {
        case RunFailure::none: break;
        case RunFailure::archive_not_opened: return open_failure(archive_path, result.error);
        case RunFailure::archive_not_read:
            return "Could not read " + archive_path + " (" + read_error_text(result.error) + ")\n";
        case RunFailure::damaged_archive:
            // Damage is described by `result.damage`; `error` plays no part in this case.
            return archive_path + ": damaged archive: " + damage_text(result.damage) + "\n";
        case RunFailure::names_not_converted:
            return archive_path + ": cannot convert names (" + platform::error_text(result.error) + ")\n";
        case RunFailure::output_not_opened: return open_failure(output_directory, result.error);
        case RunFailure::out_of_memory: return archive_path + ": out of memory\n";
    }
    return "";
}

