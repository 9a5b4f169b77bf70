// view_model.h - an archive as tolvane-pack view shows it: every entry with its verdict, and
// the folders its names make.
//
// The model is built once, when the archive is opened, and never changes afterwards; a
// replaced archive gets a model of its own. Entries are judged by inspect_directory, as list
// and test judge them.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "directory.h"
#include "inspect.h"
#include "platform.h"

// An entry as list and test judge it (its record's name points into the model's table), and
// where the page shows it.
struct ViewEntry : EntryReport {
    std::u16string name;     // as stored
    std::uint32_t leaf = 0;  // where the last component of `name` starts
    std::uint32_t folder = 0;
};

struct ViewFolder {
    std::u16string name;  // one component; empty for the top
    std::uint32_t parent = 0;
    std::vector<std::uint32_t> folders;  // in the order the table first names them
    std::vector<std::uint32_t> entries;  // in table order
    std::uint32_t entries_below = 0;     // at any depth
    std::uint64_t bytes_below = 0;       // what those entries extract to, at most
};

// What tells a file on disk from the same path holding another file, or the file changed.
struct FileStamp {
    platform::FileIdentity identity;
    std::int64_t size = -1;
    std::int64_t modified = 0;
    bool operator==(const FileStamp& other) const {
        return identity == other.identity && size == other.size && modified == other.modified;
    }
    bool operator!=(const FileStamp& other) const { return !(*this == other); }
};

// The stamp of the file `path` names now; false when it cannot be opened.
bool stamp_of_path(const std::string& path, FileStamp& stamp);

struct ViewModel {
    std::string path;
    platform::File file;
    ArchiveDirectory directory;
    FileStamp stamp;
    std::vector<ViewEntry> entries;
    std::vector<ViewFolder> folders;  // folders[0] is the top
    std::uint64_t bytes = 0;          // what every entry extracts to, at most
    std::uint32_t skipped = 0;        // entries tolvane would skip
    std::int64_t stops_at = -1;       // the first entry extraction stops at, or -1

    std::uint64_t file_size() const { return directory.file_size; }
};

struct ModelResult {
    std::shared_ptr<const ViewModel> model;  // null unless status is ok
    InspectResult inspect;                   // status and error, as list reports them
};

// Opens `path` read-only and builds its model. Throws std::bad_alloc.
ModelResult load_model(const std::string& path);

// The components of an entry name: "/" and "\" separate, empty components name nothing.
bool is_name_separator(char16_t unit);
