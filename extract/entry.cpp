// entry.cpp - one entry's bytes: streamed into its file, or loaded whole for inspection.
#include "entry.h"

#include <zlib.h>

#include <algorithm>
#include <new>

#include "parallel_inflate.h"

struct StreamInflater::State {
    // The buffers are had at once, so that a writer made while memory was plentiful never
    // needs more of it later.
    State(std::size_t input_size, std::size_t output_size)
        : input_piece(input_size),
          output_piece(output_size),
          input(new unsigned char[input_size]),
          output(new unsigned char[output_size]) {}
    std::size_t input_piece, output_piece;
    z_stream stream{};
    bool initialised = false;
    std::unique_ptr<unsigned char[]> input;
    std::unique_ptr<unsigned char[]> output;

    ~State() {
        if (initialised) inflateEnd(&stream);
    }
};

StreamInflater::StreamInflater(std::size_t input_piece, std::size_t output_piece)
    : state_(new State(input_piece, output_piece)) {}
StreamInflater::~StreamInflater() = default;

namespace {

// zlib's memory comes from operator new like everyone else's, so that running short of it is
// the same std::bad_alloc wherever it happens.
voidpf zlib_allocate(voidpf, uInt items, uInt size) {
    if (size != 0 && items > static_cast<uInt>(-1) / size) return Z_NULL;
    return ::operator new(static_cast<std::size_t>(items) * size, std::nothrow);
}

void zlib_free(voidpf, voidpf block) { ::operator delete(block); }

// Out of memory is never a verdict on the stream.
int checked(int result) {
    if (result == Z_MEM_ERROR) throw std::bad_alloc();
    return result;
}

}  // namespace

InflateStatus StreamInflater::inflate(std::uint64_t source_length, std::uint64_t room, const Source& source,
                                      const Sink& sink, const std::atomic<bool>* cancelled) {
    State& state = *state_;
    const std::size_t input_piece = state.input_piece, output_piece = state.output_piece;
    z_stream& z = state.stream;
    if (!state.initialised) {
        z = z_stream{};
        z.zalloc = zlib_allocate;
        z.zfree = zlib_free;
        if (checked(inflateInit(&z)) != Z_OK) return InflateStatus::refused;
        state.initialised = true;
    } else if (checked(inflateReset(&z)) != Z_OK) {
        return InflateStatus::refused;
    }
    z.next_in = nullptr;
    z.avail_in = 0;
    z.next_out = nullptr;
    z.avail_out = 0;

    std::uint64_t input_left = source_length, output_left = room;
    std::size_t given = 0;  // the size of the output piece zlib is filling
    int result;
    do {
        if (cancelled && cancelled->load(std::memory_order_relaxed)) return InflateStatus::cancelled;
        if (z.avail_out == 0) {
            if (given > 0 && !sink(state.output.get(), given)) return InflateStatus::write_failed;
            given = static_cast<std::size_t>(std::min<std::uint64_t>(output_piece, output_left));
            output_left -= given;
            z.next_out = state.output.get();
            z.avail_out = static_cast<uInt>(given);
        }
        if (z.avail_in == 0 && input_left > 0) {
            const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(input_piece, input_left));
            if (!source(state.input.get(), want)) return InflateStatus::read_failed;
            input_left -= want;
            z.next_in = state.input.get();
            z.avail_in = static_cast<uInt>(want);
        }
        result = checked(::inflate(&z, Z_NO_FLUSH));
    } while (result == Z_OK);
    if (result != Z_STREAM_END) return InflateStatus::refused;
    const std::size_t last = given - z.avail_out;
    if (last > 0 && !sink(state.output.get(), last)) return InflateStatus::write_failed;
    return InflateStatus::inflated;
}

bool FileSink::write(const unsigned char* data, std::size_t size) { return platform::write_all(file_, data, size); }

platform::CopyStatus FileSink::copy_from(platform::FileHandle source, std::uint64_t offset, std::uint64_t size) {
    return platform::copy_range(source, offset, file_, size);
}

bool FileSink::empty() { return platform::truncate_file(file_); }

OutputResult EntryWriter::copy_stored(platform::FileHandle archive, const EntryRecord& record,
                                     OutputSink& out, const std::atomic<bool>* cancelled) {
    // In large steps, so that a cancelled run does not wait for the whole of a large entry.
    constexpr std::uint64_t step = 64 << 20;
    OutputResult result;
    std::uint64_t offset = record.data_offset;
    std::uint64_t left = payload_length(record);
    while (left > 0) {
        if (cancelled && cancelled->load(std::memory_order_relaxed)) return {OutputStatus::cancelled, 0};
        const std::uint64_t size = std::min(step, left);
        switch (out.copy_from(archive, offset, size)) {
            case platform::CopyStatus::ok:
                break;
            case platform::CopyStatus::source_ended:
                return {OutputStatus::read_failed, 0};
            case platform::CopyStatus::read_failed:
                return {OutputStatus::read_failed, platform::last_error()};
            case platform::CopyStatus::write_failed:
                return {OutputStatus::write_failed, platform::last_error()};
        }
        offset += size;
        left -= size;
    }
    return result;
}

std::optional<OutputResult> EntryWriter::write_in_parallel(platform::FileHandle archive, const EntryRecord& record,
                                                           OutputSink& out,
                                                           const std::atomic<bool>* cancelled) {
    // Two inflations of every part and the search for their starts cost some 2.3 times the
    // work of one: helpers without processors of their own lose.
    const unsigned processors = platform::usable_processors();
    if (processors <= 3) return std::nullopt;
    OutputResult result;
    bool written = false;
    const std::uint64_t start = record.data_offset;
    const auto read = [&](std::uint64_t offset, unsigned char* buffer, std::size_t size) {
        return platform::read_at(archive, start + offset, buffer, size) == static_cast<std::int64_t>(size);
    };
    const auto sink = [&](const unsigned char* data, std::size_t size) {
        written = true;
        if (out.write(data, size)) return true;
        result.error = platform::last_error();
        return false;
    };
    switch (inflate_in_parallel(payload_length(record), record.unpacked_size, *offer_, processors - 1, read, sink,
                                cancelled)) {
        case ParallelStatus::inflated:
            return result;
        case ParallelStatus::write_failed:
            result.status = OutputStatus::write_failed;
            return result;
        case ParallelStatus::cancelled:
            return OutputResult{OutputStatus::cancelled, 0};
        case ParallelStatus::undecided:
            break;
    }
    // Nothing was written: emptying the output would only cost (a file that was there gives
    // back all its blocks, and ext4 then writes it back at its close).
    if (!written) return std::nullopt;
    // Whatever was written goes; the one-thread inflation decides afresh.
    if (!out.empty()) return OutputResult{OutputStatus::write_failed, platform::last_error()};
    return std::nullopt;
}

StreamInflater::Source payload_source(platform::FileHandle archive, const EntryRecord& record, int& error) {
    return [archive, offset = record.data_offset, &error](unsigned char* buffer, std::size_t size) mutable {
        const std::int64_t got = platform::read_at(archive, offset, buffer, size);
        if (got == static_cast<std::int64_t>(size)) {
            offset += size;
            return true;
        }
        error = got < 0 ? platform::last_error() : 0;
        return false;
    };
}

OutputResult EntryWriter::write(platform::FileHandle archive, const EntryRecord& record, platform::FileHandle out,
                               const std::atomic<bool>* cancelled) {
    FileSink sink(out);
    return write(archive, record, sink, cancelled);
}

OutputResult EntryWriter::write(platform::FileHandle archive, const EntryRecord& record, OutputSink& out,
                               const std::atomic<bool>* cancelled) {
    if (!is_compressed(record)) return copy_stored(archive, record, out, cancelled);
    if (offer_ && payload_length(record) >= parallel_threshold) {
        if (std::optional<OutputResult> done = write_in_parallel(archive, record, out, cancelled)) return *done;
    }

    OutputResult result;
    const StreamInflater::Source source = payload_source(archive, record, result.error);
    const StreamInflater::Sink sink = [&](const unsigned char* data, std::size_t size) {
        if (out.write(data, size)) return true;
        result.error = platform::last_error();
        return false;
    };
    switch (inflater_.inflate(payload_length(record), record.unpacked_size, source, sink, cancelled)) {
        case InflateStatus::inflated:
            return result;
        case InflateStatus::read_failed:
            result.status = OutputStatus::read_failed;
            return result;
        case InflateStatus::write_failed:
            result.status = OutputStatus::write_failed;
            return result;
        case InflateStatus::cancelled:
            result.status = OutputStatus::cancelled;
            return result;
        case InflateStatus::refused:
            break;
    }
    if (!out.empty()) return {OutputStatus::write_failed, platform::last_error()};
    result = copy_stored(archive, record, out, cancelled);
    result.stored_after_failed_inflation = result.status == OutputStatus::written;
    return result;
}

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

bool inflate_payload(const unsigned char* source, std::size_t source_length,
                     unsigned char* destination, std::size_t* length) {
    uLongf produced = static_cast<uLongf>(*length);
    if (checked(uncompress(destination, &produced, source, static_cast<uLong>(source_length))) != Z_OK) return false;
    *length = produced;
    return true;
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
