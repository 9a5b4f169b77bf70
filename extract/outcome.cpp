// outcome.cpp - which outcomes cost an entry.
#include "outcome.h"

// Sorts outcomes by what they cost: is_fatal picks the verdicts that end a run, loses_entry the
// outcomes that lose an entry.
bool is_fatal(EntryVerdict verdict) {
    return verdict == EntryVerdict::open_failed || verdict == EntryVerdict::write_failed ||
           verdict == EntryVerdict::stopped;
}

bool loses_entry(const EntryOutcome& outcome) {
    // Tested before the verdict, so a renamed or replacing entry counts even when written.
    if (outcome.renamed || outcome.replaced) return true;
    switch (outcome.verdict) {
        case EntryVerdict::name_too_long:
        case EntryVerdict::payload_outside:
        case EntryVerdict::link_in_the_way:
        case EntryVerdict::is_the_archive:
        case EntryVerdict::read_failed:
        case EntryVerdict::not_a_file_name:
            return true;
        default:
            return false;
    }
}
