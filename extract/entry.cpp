// entry.cpp - one entry's bytes: the payload read in one piece, inflated in one call.
#include "entry.h"

#include <algorithm>
#include <new>

unsigned char* ByteBuffer::reserve(std::size_t size) {
    // A block much larger than the entry at hand is given back, so that memory follows the
    // current entry rather than the largest one seen.
    if (size > capacity_ || capacity_ - size > slack) {
        data_.reset();  // release the old block before asking for another
        capacity_ = 0;
        unsigned char* block;
        if (size >= page_block) {
            block = static_cast<unsigned char*>(platform::allocate_pages(size));
            if (!block) throw std::bad_alloc();
        } else {
            block = new unsigned char[size];
        }
        data_ = std::unique_ptr<unsigned char[], Release>(block, Release{size});
        capacity_ = size;
    }
    return data_.get();
}

void ByteBuffer::Release::operator()(unsigned char* block) const {
    if (size >= page_block) {
        platform::free_pages(block, size);
    } else {
        delete[] block;
    }
}

std::uint64_t inflate_bound(std::uint32_t payload_length) {
    return 1032 * static_cast<std::uint64_t>(payload_length);
}

LoadStatus EntryLoader::load(platform::FileHandle archive, std::uint64_t file_size,
                             const EntryRecord& record, EntryOutput& output) {
    const std::uint32_t length = payload_length(record);
    if (!payload_inside(record, file_size)) return LoadStatus::outside_archive;

    // Both buffers are settled before either is filled, so that an oversized block from an
    // earlier entry is gone before this entry's bytes arrive.
    unsigned char* payload = payload_.reserve(length);
    std::size_t room = 0;
    if (is_compressed(record)) {
        // Capping the buffer at what the stream can possibly produce changes no result: a
        // stream that fits unpacked_size fits the cap too.
        room = static_cast<std::size_t>(std::min<std::uint64_t>(record.unpacked_size, inflate_bound(length)));
        inflated_.reserve(room);
    }
    if (length > 0) {
        std::int64_t got = platform::read_at(archive, record.data_offset, payload, length);
        if (got != static_cast<std::int64_t>(length)) {
            error_ = got < 0 ? platform::last_error() : 0;
            return LoadStatus::read_failed;
        }
    }

    if (is_compressed(record)) {
        unsigned char* inflated = inflated_.data();
        if (inflate_payload(payload, length, inflated, &room)) {
            output = {inflated, room, true};
            return LoadStatus::ok;
        }
    }
    output = {payload, length, false};
    return LoadStatus::ok;
}
