// largest_entry.h - the entry the one-entry benchmarks time: an archive's largest compressed
// payload.
#pragma once

#include <cstdio>
#include <optional>

#include "directory.h"
#include "platform.h"

struct LargestEntry {
    ArchiveDirectory directory;  // holds the record's name
    EntryRecord record;
};

// The largest compressed payload of the archive at `path`, opened as `archive`; nothing, with
// the reason on standard error after `program`, when its directory cannot be read or it holds
// no compressed entry.
inline std::optional<LargestEntry> largest_compressed_entry(platform::FileHandle archive, const char* path,
                                                            const char* program) {
    LargestEntry found;
    if (read_directory(archive, found.directory) != DirectoryStatus::ok) {
        std::fprintf(stderr, "%s: cannot read %s\n", program, path);
        return std::nullopt;
    }
    RecordCursor cursor(found.directory);
    for (std::uint32_t i = 0; i < found.directory.trailer.entry_count; ++i) {
        const EntryRecord record = cursor.next();
        if (is_compressed(record) && (!is_compressed(found.record) || record.stored_size > found.record.stored_size))
            found.record = record;
    }
    if (!is_compressed(found.record)) {
        std::fprintf(stderr, "%s: no compressed entry in %s\n", program, path);
        return std::nullopt;
    }
    return found;
}
