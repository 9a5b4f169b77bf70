// update.h - bringing an archive in line with an extracted, edited copy of it.
//
// Each entry is matched with the file tolvane would write it to in this locale. An entry whose
// file holds other bytes than the entry extracts to gets the file's bytes, keeping its exact
// name and its stored or compressed choice; files no entry writes are added after the entries
// in create's order; every other entry is copied as it is, payload bytes included. The new
// archive replaces the old one only once it is complete.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "create.h"
#include "inspect.h"

struct UpdateOptions {
    std::string archive;
    std::string directory;
    bool remove_missing = false;  // drop the entries whose file is gone
    bool dry_run = false;         // find the changes, write nothing
    int level = default_level;    // for replaced compressed entries and for added files
    unsigned threads = 0;         // comparing files at once; 0 for one per processor
};

enum class UpdateAction {
    replaced,  // the file's bytes became the entry's payload
    added,     // a file with no entry, appended
    removed,   // an entry whose file is gone, dropped (remove_missing)
    missing,   // an entry whose file is gone, kept
};

struct UpdateChange {
    UpdateAction action;
    std::string path;  // as the user would type it: the directory, then the relative path
};

// An entry that no file stands for, kept as it is: `state` tells why, as inspect sees it.
// For duplicate, `other` is another entry with the same path.
struct UnmatchedEntry {
    std::uint32_t index = 0;  // from 0, in table order
    OutputPath path;
    EntryState state = EntryState::ok;
    std::uint32_t other = 0;
};

struct UpdateResult {
    // The old archive could not be opened, read or trusted; `archive_error` tells why.
    ArchiveStatus archive = ArchiveStatus::ok;
    int archive_error = 0;
    // The walk of the directory, the reading of its files and the writing of the new archive,
    // with create's statuses; its `skipped` lists what the walk left out.
    CreateResult files;
    std::vector<UpdateChange> changes;      // replaced and missing in table order, then added
    std::vector<UnmatchedEntry> unmatched;  // in table order
    std::uint32_t entry_count = 0;          // of the new archive
    std::uint64_t archive_size = 0;

    bool ok() const { return archive == ArchiveStatus::ok && files.status == CreateStatus::ok; }
};

UpdateResult update_archive(const UpdateOptions& options);
