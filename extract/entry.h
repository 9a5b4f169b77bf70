// entry.h - reading one entry's payload and inflating it, into buffers reused across entries.
//
// Entries are held whole in memory, one at a time. The buffers grow to the largest entry seen
// and are never zero-filled: every byte handed out has been read from the archive or
// produced by inflation.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "archive.h"
#include "platform.h"

class ByteBuffer {
public:
    // Bytes a buffer may hold beyond what it was last asked for.
    static constexpr std::size_t slack = 8 << 20;

    // At least `size` and at most `size` + slack bytes, contents unspecified. Throws
    // std::bad_alloc.
    unsigned char* reserve(std::size_t size);
    unsigned char* data() { return data_.get(); }

private:
    // Blocks from this size up come from platform::allocate_pages, whose large pages cost
    // far fewer page faults than the heap's small ones.
    static constexpr std::size_t page_block = 2 << 20;

    struct Release {
        std::size_t size;
        void operator()(unsigned char* block) const;
    };

    std::unique_ptr<unsigned char[], Release> data_;
    std::size_t capacity_ = 0;
};

// No deflate stream inflates to more than 1032 bytes per byte it holds (258-byte matches
// coded in two bits), so no entry needs an inflate buffer larger than this.
std::uint64_t inflate_bound(std::uint32_t payload_length);

// Inflates the zlib stream `source` into `destination`, which has room for `*length` bytes;
// on success `*length` becomes the number of bytes produced. False when the stream is damaged,
// truncated, needs a dictionary, or would not fit.
bool inflate_payload(const unsigned char* source, std::size_t source_length,
                     unsigned char* destination, std::size_t* length);

enum class LoadStatus {
    ok,
    outside_archive,  // data_offset + payload_length lies beyond the end of the file
    read_failed,      // the read failed or the file ended early; error() tells which
};

struct EntryOutput {
    const unsigned char* data = nullptr;
    std::size_t size = 0;
    bool inflated = false;  // false also when a compressed payload failed to inflate
};

class EntryLoader {
public:
    // Produces the bytes to write for `record`: the inflated payload when it is compressed
    // and inflates, else the payload as stored. `output` stays valid until the next load.
    LoadStatus load(platform::FileHandle archive, std::uint64_t file_size,
                    const EntryRecord& record, EntryOutput& output);

    // After read_failed: the error number, or 0 when the file ended before the payload did.
    int error() const { return error_; }

private:
    ByteBuffer payload_;
    ByteBuffer inflated_;
    int error_ = 0;
};
