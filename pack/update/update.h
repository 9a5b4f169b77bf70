// update.h - bringing an archive in line with an extracted, edited copy of it.
//
// Each entry is matched with the file tolvane would write it to in this locale, by what the
// file system opens for the entry's path (on Windows a name in another letter case or an 8.3
// alias reaches the same file; so does the ANSI spelling tolvane.exe wrote). An entry whose
// file holds other bytes than the entry extracts to gets the file's bytes, keeping its exact
// name and its stored or compressed choice; files no entry writes are added after the entries
// in create's order; every other entry is copied as it is, payload bytes included. The new
// archive replaces the old one only once it is complete.
//
// Three guards stand before any write: a directory holding none of the archive's files, a
// --remove-missing that would drop most of the entries, and an added file that would make
// tolvane stop. A file older than the archive is not put in over its entry, nor, unless
// forced, one that holds only the first bytes of its entry's (an extraction cut short).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "create.h"
#include "inspect.h"

struct UpdateOptions {
    std::string archive;
    std::string directory;
    bool remove_missing = false;  // drop the entries whose file is gone
    bool dry_run = false;         // find the changes, write nothing
    bool force = false;           // go past the guards against the wrong directory, and put
                                  // in files that hold only the start of their entry
    bool older = false;           // put in files that differ although the archive is newer
    std::vector<std::string> exclude;  // path patterns; matching files are not looked at and
                                       // their entries are kept as they are
    int level = default_level;    // for replaced compressed entries and for added files
    unsigned threads = 0;         // comparing files at once; 0 for one per processor
};

enum class UpdateAction {
    replaced,    // the file's bytes became the entry's payload
    added,       // a file with no entry, appended
    removed,     // an entry whose file is gone, dropped (remove_missing)
    missing,     // an entry whose file is gone, kept
    kept_unextracted,  // remove_missing: its file is gone with its folder, so it is kept
    kept_older,  // the file differs from its entry but is older than the archive: entry kept
    kept_cut_off,  // the file holds only the start of its entry's bytes: entry kept
};

struct UpdateChange {
    UpdateAction action;
    std::string path;  // as the user would type it: the directory, then the relative path
    OutputPath entry;  // the entry's path as tolvane converts it; empty for added
    // For kept_cut_off: the file's bytes, and the bytes tolvane writes for the entry.
    std::uint64_t held = 0, whole = 0;
};

// An entry that no file stands for, kept as it is. `the_archive`: its file is the archive
// itself; `same_file`: its path reaches the file entry `other`'s path reaches (on Windows,
// names that differ in case only, or a short 8.3 name); `ansi_skip`: its own file is not
// there, and tolvane.exe skips it under its spelling `ansi_spelling`; otherwise `state` tells
// why, as inspect sees it, and for duplicate `other` is another entry with the same path.
struct UnmatchedEntry {
    std::uint32_t index = 0;  // from 0, in table order
    OutputPath path;
    EntryState state = EntryState::ok;
    std::uint32_t other = 0;
    bool the_archive = false;
    bool same_file = false;
    Verdict ansi_skip = Verdict::written;
    OutputPath ansi_spelling;
};

// A file tolvane.exe wrote for an entry under its spelling, beside the file of the entry's own
// name: left out, not added.
struct AnsiCopy {
    std::string path;  // as the user would type it
    OutputPath entry;  // the entry's path
};

enum class UpdateRefusal {
    none,
    no_file_of_archive,  // the directory holds none of the archive's files
    few_files_of_archive,  // it holds fewer than half of them, and more files without an entry
    removes_most,        // remove_missing would drop more than half of the entries
    would_stop,          // an added file shares a path with an entry as file and directory
};

struct UpdateResult {
    // The old archive could not be opened, read or trusted; `archive_error` tells why.
    ArchiveStatus archive = ArchiveStatus::ok;
    int archive_error = 0;
    ForeignFormat archive_format = ForeignFormat::none;  // for not_a_pak
    // The walk of the directory, the reading of its files and the writing of the new archive,
    // with create's statuses; its `skipped` lists what the walk left out.
    CreateResult files;
    // Nothing was written because of a guard; the counts below tell what would have happened.
    UpdateRefusal refusal = UpdateRefusal::none;
    std::uint32_t old_entry_count = 0;
    std::size_t adding = 0;    // files of the directory without an entry
    std::size_t matchable = 0;  // entries a file of the directory may stand for
    std::size_t found = 0;      // of them, the entries whose file is there
    std::size_t removing = 0;  // entries remove_missing drops
    std::size_t unextracted = 0;  // entries it keeps since their folder is gone, which force drops
    // For would_stop: the added file, and the entry it clashes with.
    std::string clash_path;
    UnmatchedEntry clash_entry;
    bool clash_entry_missing = false;  // its file is gone, so remove_missing drops it

    std::vector<UpdateChange> changes;      // in table order, then added
    std::vector<UnmatchedEntry> unmatched;  // in table order
    std::vector<AnsiCopy> ansi_copies;      // in the order of the files
    std::uint32_t entry_count = 0;          // of the new archive
    std::uint64_t archive_size = 0;

    bool ok() const {
        return archive == ArchiveStatus::ok && files.status == CreateStatus::ok && refusal == UpdateRefusal::none;
    }
};

// Bytes of the files compared so far, then of the new archive written so far.
struct UpdateProgress {
    bool writing = false;
    std::uint64_t bytes_done = 0;
    std::uint64_t bytes_total = 0;
};

UpdateResult update_archive(const UpdateOptions& options,
                            const std::function<void(const UpdateProgress&)>& progress = {});
