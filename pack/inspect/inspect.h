// inspect.h - what the extractor would make of every entry of an archive, without writing.
//
// Each entry is judged as tolvane judges it (verdict.h); when testing, its bytes are then read
// and inflated in pieces, as tolvane streams them; last comes whether the file could be
// created at all given the entries before it.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <unordered_map>
#include <vector>

#include "archive.h"
#include "directory.h"
#include "foreign_format.h"
#include "names.h"
#include "platform.h"
#include "verdict.h"

enum class EntryState {
    ok,
    name_too_long,      // skipped by the extractor, which then exits with status 1
    outside_directory,  // skipped by the extractor under the containment rule
    payload_outside,    // skipped: a non-empty payload reaches beyond the file
    read_failed,        // testing only: the payload could not be read; `error` tells why
    bad_stream,         // testing only: compressed, but does not inflate; written as stored
    not_a_file_name,    // empty, or ends in a separator or "."; the extractor stops here
    component_too_long, // a component is longer than the file system takes; it stops here
    path_conflict,      // a file and a directory of entry `other` share a path; it stops here
    duplicate,          // replaces entry `other`, which has the same path
    name_replaced,      // written, but characters the locale's encoding lacks became "+"
    name_cut,           // written, but under the part of the name before a zero character
};

// True for the states after which the extractor does not go on to later entries.
inline bool stops_extraction(EntryState state) {
    return state == EntryState::not_a_file_name || state == EntryState::path_conflict ||
           state == EntryState::component_too_long;
}

// The verdict a state comes from: written for the states judge_entry does not decide.
Verdict verdict_of(EntryState state);

struct EntryReport {
    std::uint32_t index = 0;  // from 0, in table order
    EntryRecord record;       // its name bytes are valid only during the visit
    OutputPath path;          // as the extractor converts the name
    EntryState state = EntryState::ok;
    std::uint32_t other = 0;  // the earlier entry of path_conflict and duplicate
    int error = 0;            // for read_failed: the error number, or 0 when the file ended
    // Why Windows would skip an entry this system writes (none when it would not): reported
    // as a warning, or as the entry's state (outside_directory) under NameRules::windows_too.
    ContainmentBreak on_windows = ContainmentBreak::none;
    // What tolvane.exe makes of an entry this program writes (Windows alone spells otherwise).
    AnsiFate ansi;
};

enum class InspectMode { list, test };

// Whose rules judge the names: this system's, or Windows' as well, to foretell on another
// system what tolvane-pack.exe's extraction does there (names Windows would not keep are
// skipped, names differing only in letter case are one file).
enum class NameRules { this_system, windows_too };

enum class ArchiveStatus {
    ok,
    open_failed,      // `error` tells why
    read_failed,      // `error` tells why
    too_short,        // shorter than its 8-byte trailer
    table_too_large,  // the entry table is larger than the file
    records_overrun,  // the entries run past the end of the entry table
    not_a_pak,        // its directory does not read, or is empty, and it bears another format's marks
    out_of_memory,
};

struct InspectResult {
    ArchiveStatus status = ArchiveStatus::ok;
    int error = 0;
    ForeignFormat foreign = ForeignFormat::none;  // for not_a_pak
    std::uint64_t file_size = 0;
    std::uint32_t entry_count = 0;
    std::uint32_t problems = 0;  // entries whose state is not ok
};

// Bytes count what the entries extract to (an unpacked_size for a compressed one), as far as
// testing has read them; listing reads none.
struct InspectProgress {
    std::uint32_t entries_done = 0;
    std::uint32_t entry_count = 0;
    std::uint64_t bytes_done = 0;
    std::uint64_t bytes_total = 0;
};

// Visits every entry in table order. With InspectMode::list no payload is read.
InspectResult inspect_archive(const std::string& archive_path, InspectMode mode,
                              const std::function<void(const EntryReport&)>& visit,
                              const std::function<void(const InspectProgress&)>& progress = {},
                              NameRules rules = NameRules::this_system);

// Opens an archive and reads its directory. A file whose directory does not read, or reads as
// empty though the file holds more than a trailer, is not_a_pak when it bears another format's
// marks, `foreign` telling which. Throws std::bad_alloc.
ArchiveStatus open_archive(const std::string& path, platform::File& archive, ArchiveDirectory& directory,
                           int& error, ForeignFormat& foreign);

// inspect_archive for an archive already open, whose directory has been read. Throws
// std::bad_alloc.
InspectResult inspect_directory(platform::FileHandle archive, const ArchiveDirectory& directory,
                                InspectMode mode, const std::function<void(const EntryReport&)>& visit,
                                const std::function<void(const InspectProgress&)>& progress = {},
                                NameRules rules = NameRules::this_system);

// Which paths earlier entries have made files of, and which directories they needed: what
// decides a path_conflict or a duplicate. Components are compared as the file system compares
// them (platform::component_key): on Windows "data" and "DATA" are one.
class PathRegistry {
public:
    explicit PathRegistry(NameRules rules = NameRules::this_system) : rules_(rules) {}

    // Sets `state` and `other` when `parts` (resolved_components) cannot become a file after
    // the entries added so far; leaves them as they are otherwise.
    void check(const std::vector<std::string>& parts, EntryState& state, std::uint32_t& other) const;
    void add(const std::vector<std::string>& parts, std::uint32_t index);

private:
    std::vector<std::string> keys_of(const std::vector<std::string>& parts) const;

    NameRules rules_;
    std::unordered_map<std::string, std::uint32_t> files_;
    std::unordered_map<std::string, std::uint32_t> directories_;
};
