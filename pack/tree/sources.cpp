// sources.cpp - opening the files a walk found, as it found them.
#include "source_tree.h"

// Reopens files found by an earlier walk and sorts failures into two kinds: a regular file that
// cannot be opened, and a path that now holds something else. The kind reported by the opening
// call decides which. result.path is set on success too, so a later failure with the same file
// already has its path.
platform::FileHandle open_source(const std::string& root, const SourceFile& source, CreateResult& result) {
    platform::NodeKind kind;
    platform::FileHandle file = platform::open_regular_below(root, source.components, kind);
    result.path = join(root, source.relative);
    if (file != platform::invalid_file) return file;
    if (kind == platform::NodeKind::regular) {
        result.status = CreateStatus::file_unreadable;
        result.error = platform::last_error();
    } else {
        result.status = CreateStatus::file_replaced;
        result.skip_reason = kind == platform::NodeKind::symbolic_link ? SkipReason::symbolic_link
                                                                       : SkipReason::not_regular;
    }
    return file;
}

bool open_sized(const std::string& root, const SourceFile& source, CreateResult& result, platform::File& file,
                std::int64_t& size) {
    file = platform::File(open_source(root, source, result));
    if (!file.is_open()) return false;
    // A negative size means failure; 0 is a valid empty file. `file` stays open in the caller's
    // object even then.
    size = platform::file_size(file.get());
    if (size >= 0) return true;
    result.status = CreateStatus::file_unreadable;
    result.error = platform::last_error();
    return false;
}
