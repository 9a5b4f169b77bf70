// directory.cpp - reading and checking an archive's directory.
#include "directory.h"

namespace {

// Loads a directory from the end of the file backwards: the size, the trailer, then the table
// before it, each checked before the next step relies on it. A failed read records the platform's
// error, a short one records 0.
DirectoryStatus read_failure(ArchiveDirectory& directory, std::int64_t got) {
    directory.error = got < 0 ? platform::last_error() : 0;
    return DirectoryStatus::read_failed;
}

}  // namespace

DirectoryStatus read_directory(platform::FileHandle archive, ArchiveDirectory& directory) {
    const std::int64_t size = platform::file_size(archive);
    if (size < 0) return read_failure(directory, size);
    directory.file_size = static_cast<std::uint64_t>(size);

    // A shorter file would make the read offset wrap, so it skips the read and check_trailer
    // reports too_short.
    if (directory.file_size >= trailer_size) {
        unsigned char bytes[trailer_size];
        const std::int64_t got = platform::read_at(archive, directory.file_size - trailer_size, bytes, trailer_size);
        if (got != static_cast<std::int64_t>(trailer_size)) return read_failure(directory, got);
        directory.trailer = decode_trailer(bytes);
    }
    if (DirectoryStatus s = check_trailer(directory.trailer, directory.file_size); s != DirectoryStatus::ok)
        return s;

    // The table fits in the file, so its size is backed by bytes that exist.
    const std::uint32_t table_size = directory.trailer.table_size;
    directory.table.reset(new unsigned char[table_size]);
    // With 100 bytes and a 30-byte table, the read starts at 62.
    const std::int64_t got = platform::read_at(archive, directory.file_size - trailer_size - table_size,
                                               directory.table.get(), table_size);
    if (got != static_cast<std::int64_t>(table_size)) return read_failure(directory, got);
    // The table stays in `directory` even when this fails, so callers may walk it only after ok.
    return check_table(directory.table.get(), table_size, directory.trailer.entry_count);
}
