// source_tree.h - the tree an archive is packed from: walking it, naming its files as entries,
// opening them again, and what goes wrong on the way.
//
// The tree is walked and every name is checked before an archive is started, so a name the
// extractor could not write back stops the run before anything exists.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "names.h"
#include "platform.h"

enum class NameStatus {
    ok,
    not_convertible,    // a byte of the name is not a character of the locale's encoding
    too_long,           // the extractor's path would need more than output_path_limit bytes
    outside_directory,  // the extractor would skip it under the containment rule
    altered,            // the extractor would write it under another path
};

struct EntryName {
    NameStatus status = NameStatus::ok;
    std::u16string units;  // the entry's name as stored
    OutputPath path;       // what the extractor makes of `units`
};

// Builds the entry name for a file whose path below the packed directory has the narrow
// `components`, joined by `separator` (u'\\' or u'/'), and checks that the extractor would
// write the file back under exactly that path.
EntryName make_entry_name(const std::vector<std::string>& components, char16_t separator);

// Byte-wise order on the relative path as written with "/" between components.
bool comes_before(const std::string& a, const std::string& b);

enum class SkipReason { symbolic_link, not_regular, the_output, temporary };  // temporary: of the output

struct SkippedNode {
    std::string path;  // as the user would type it: the directory, then the relative path
    SkipReason reason;
};

enum class CreateStatus {
    ok,
    directory_unreadable,  // `path` could not be listed; `error` tells why
    file_unreadable,       // `path` could not be opened or read; `error` tells why
    file_changed,          // `path` changed size while it was packed
    file_replaced,         // `path` is no longer a regular file; skip_reason tells what it is
    output_not_a_file,     // `path`, the archive to write, is not a regular file: output_kind
    output_exists,         // `path`, the archive to create, exists and may not be replaced
    bad_name,              // `path` has a name `name` refuses; see name_status
    file_too_large,        // `path` has `size` bytes, more than an entry can hold
    archive_too_large,     // `path` would start at 4 GiB or beyond
    table_too_large,       // the entry table would reach 4 GiB
    output_failed,         // the archive could not be written or put in place; `error`
    out_of_memory,         // while `path` was packed
};

// A file packed under a name Windows would not keep as named, so that extracting there skips
// it: warned of on the other systems.
struct WindowsSkip {
    std::string path;  // as the user would type it
    ContainmentBreak reason;
};

// A file whose name cannot be packed, and why.
struct BadName {
    std::string path;  // as the user would type it
    EntryName name;
};

struct CreateResult {
    CreateStatus status = CreateStatus::ok;
    std::string path;
    int error = 0;
    NameStatus name_status = NameStatus::ok;
    SkipReason skip_reason = SkipReason::not_regular;
    platform::NodeKind output_kind = platform::NodeKind::other;
    std::string link_target;  // of an output that is a symbolic link, where it can be read
    EntryName name;
    std::uint64_t size = 0;
    std::vector<SkippedNode> skipped;  // left out, in byte order of their paths
    std::vector<WindowsSkip> windows_skips;  // packed, in the order of the files
    std::vector<BadName> bad_names;  // for bad_name: every file refused, in the order of the files
    // Files packed under names tolvane.exe would skip, or write under another spelling.
    std::size_t ansi_skipped = 0, ansi_respelt = 0;
    std::uint32_t entry_count = 0;
    std::uint64_t archive_size = 0;
};

// One regular file found below the packed directory.
struct SourceFile {
    std::vector<std::string> components;
    std::string relative;    // the components joined by "/"
    std::uint64_t size = 0;  // when the tree was walked
    platform::FileIdentity identity = {};  // when the walk could tell it
    bool identified = false;
};

// `relative`, whose components "/" separates, below `directory`, as the user would type it:
// every separator added or converted is the system's own.
std::string join(const std::string& directory, const std::string& relative);

// Lists every regular file below `directory`, in byte order of its relative path, and in
// result.skipped what is left out (links, special files, the file at `output`). Files and
// directories that match `exclude` are passed over in silence. `directories`, when given,
// receives the relative path of every directory walked below `directory`, in no order. False,
// with result's status, path and error set, when a directory cannot be listed.
bool collect_files(const std::string& directory, const std::string& output,
                   const std::vector<std::string>& exclude, std::vector<SourceFile>& files,
                   CreateResult& result, std::vector<std::string>* directories = nullptr);

// Opens a file the walk found, refusing what is no longer a regular file. Sets result's
// path, and its status on failure.
platform::FileHandle open_source(const std::string& root, const SourceFile& source, CreateResult& result);

// open_source, and the size of the file opened. False, with result's status set, when either
// cannot be had.
bool open_sized(const std::string& root, const SourceFile& source, CreateResult& result, platform::File& file,
                std::int64_t& size);

// make_entry_name for every file; false with result's status set when a name is refused,
// the first in `path`, `name_status` and `name`, and each in `bad_names`. Names Windows would
// not keep go to result.windows_skips.
bool name_files(const std::string& directory, const std::vector<SourceFile>& files,
                char16_t separator, std::vector<EntryName>& names, CreateResult& result);

// False, with result's status set, when an archive may not be written at `output`: something
// other than a regular file is there (a directory, a device, a FIFO or a symbolic link is
// never replaced by an archive), or a regular file and not `replace`.
bool check_output(const std::string& output, bool replace, CreateResult& result);

