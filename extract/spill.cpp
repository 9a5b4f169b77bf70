/*
 * Keeps an entry's bytes, made early by an EntryWriter, until they can be copied into the output.
 * The constructor chooses between memory and a temporary file by what it reserves from the budget,
 * and the later methods branch on that choice. fill passes the Spill itself to the writer as its
 * sink, and copy_into then replays size_ bytes from the start.
 */
#include "spill.h"

#include <algorithm>
#include <cerrno>
#include <new>

std::uint64_t Spill::most_bytes(const EntryRecord& record) {
    const std::uint64_t payload = payload_length(record);
    if (!is_compressed(record)) return payload;
    // The payload is the floor because it may end up written as stored: a payload of 1000 with an
    // unpacked_size of 400 gives 1000.
    return std::max(payload, std::min<std::uint64_t>(record.unpacked_size, inflate_bound(payload_length(record))));
}

Spill::Spill(const EntryRecord& record, SpillBudget& budget, const platform::OutputDirectory& output,
             const std::string& native)
    : budget_(budget), output_(output), native_(native) {
    const std::uint64_t most = most_bytes(record);
    // An entry of zero bytes reserves nothing and so goes to a file, since reserved_ of 0 is what
    // marks a file spill.
    if (most > 0 && most <= memory_limit && budget_.take(static_cast<std::size_t>(most)))
        reserved_ = static_cast<std::size_t>(most);
}

Spill::~Spill() { budget_.give_back(reserved_); }

bool Spill::fill(EntryWriter& writer, platform::FileHandle archive, const EntryRecord& record,
                 const std::atomic<bool>* cancelled) {
    try {
        if (in_memory()) {
            memory_.reset(new unsigned char[reserved_]);
        } else {
            file_ = platform::File(output_.create_temporary_beside(native_));
            if (!file_.is_open()) return false;
        }
        result_ = writer.write(archive, record, *this, cancelled);
    } catch (const std::bad_alloc&) {
        return false;
    }
    if (result_.status != OutputStatus::written) return false;
    if (in_memory()) return true;
    const std::int64_t size = platform::file_size(file_.get());
    // Writes to the file do not count size_, so it is read from the file here; a negative size
    // makes fill fail.
    size_ = static_cast<std::uint64_t>(size);
    return size >= 0;
}

bool Spill::copy_into(platform::FileHandle out) {
    if (in_memory()) return platform::write_all(out, memory_.get(), static_cast<std::size_t>(size_));
    return platform::copy_range(file_.get(), 0, out, size_) == platform::CopyStatus::ok;
}

bool Spill::write(const unsigned char* data, std::size_t size) {
    if (!in_memory()) return platform::write_all(file_.get(), data, size);
    // size_ never exceeds reserved_, so the subtraction cannot wrap. With 1000 reserved and 900
    // held, 100 more bytes fit and 101 do not.
    if (size > reserved_ - size_) {
        errno = EFBIG;  // most_bytes was wrong: never so far
        return false;
    }
    std::copy(data, data + size, memory_.get() + static_cast<std::size_t>(size_));
    size_ += size;
    return true;
}

platform::CopyStatus Spill::copy_from(platform::FileHandle source, std::uint64_t offset, std::uint64_t size) {
    if (!in_memory()) return platform::copy_range(source, offset, file_.get(), size);
    if (size > reserved_ - size_) {
        errno = EFBIG;
        return platform::CopyStatus::write_failed;
    }
    // A read may bring less than asked for, so both positions advance by what came.
    while (size > 0) {
        const std::int64_t got =
            platform::read_at(source, offset, memory_.get() + static_cast<std::size_t>(size_), static_cast<std::size_t>(size));
        if (got < 0) return platform::CopyStatus::read_failed;
        if (got == 0) return platform::CopyStatus::source_ended;
        size_ += static_cast<std::size_t>(got);
        offset += static_cast<std::uint64_t>(got);
        size -= static_cast<std::uint64_t>(got);
    }
    return platform::CopyStatus::ok;
}

bool Spill::empty() {
    if (!in_memory()) return platform::truncate_file(file_.get());
    size_ = 0;
    return true;
}
