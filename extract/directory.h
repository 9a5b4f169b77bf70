// directory.h - the directory of an open archive: its size, trailer and whole entry table,
// read and checked before any entry is looked at.
#pragma once

#include <cstdint>
#include <memory>

#include "archive.h"
#include "platform.h"

struct ArchiveDirectory {
    std::uint64_t file_size = 0;
    ArchiveTrailer trailer;
    std::unique_ptr<unsigned char[]> table;  // trailer.table_size bytes
    int error = 0;                           // after read_failed: the error number
};

// Reads the trailer and the table in one read each and checks them, so that walking the
// entry_count records afterwards stays inside the table. The table is at most the file's
// size; holding it throws std::bad_alloc when memory runs out.
DirectoryStatus read_directory(platform::FileHandle archive, ArchiveDirectory& directory);

// The records of a checked table, one after another in table order.
class RecordCursor {
public:
    explicit RecordCursor(const ArchiveDirectory& directory) : next_(directory.table.get()) {}
    // Where the next record begins: a cursor can be set back there.
    const unsigned char* position() const { return next_; }
    void seek(const unsigned char* position) { next_ = position; }
    EntryRecord next() {
        EntryRecord record = decode_record(next_);
        next_ += record_size(record);
        return record;
    }

private:
    const unsigned char* next_;
};
