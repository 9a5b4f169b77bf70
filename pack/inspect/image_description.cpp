// image_description.cpp - the first bytes of an entry, through the BMP reader's header checks.
#include "image_description.h"

#include <algorithm>
#include <cstring>

#include "byte_order.h"

// Fetches just enough of an entry to fill a BMP header buffer and lets the BMP reader judge it.
// describe takes the bytes straight from a stored payload or through the inflater, and both ways
// read through a window that is kept between entries. The window remembers offsets but not the
// handle, so a describer must be kept to one archive.
bool ImageDescriber::read(platform::FileHandle archive, std::uint64_t offset, unsigned char* out, std::size_t size,
                          std::uint32_t payload) {
    // The whole range must lie in the window: with 16384 bytes held from offset 1000, four bytes
    // at 17380 are served, but four at 17381 are not.
    if (offset >= window_start_ && offset - window_start_ + size <= window_length_) {
        std::memcpy(out, window_.get() + (offset - window_start_), size);
        return true;
    }
    if (payload >= window_size || size > window_size)
        return platform::read_at(archive, offset, out, size) == static_cast<std::int64_t>(size);
    if (!window_) window_.reset(new unsigned char[window_size]);
    // Emptied before the read, so that a failed one leaves no old bytes to be served under a wrong
    // offset.
    window_length_ = 0;
    const std::int64_t got = platform::read_at(archive, offset, window_.get(), window_size);
    if (got < 0) return false;
    window_start_ = offset;
    window_length_ = static_cast<std::size_t>(got);
    // Near the end of the archive the window comes back short, which matters only when the bytes
    // asked for are missing.
    if (size > window_length_) return false;
    std::memcpy(out, window_.get(), size);
    return true;
}

namespace {

// The reader reads every information header as the 40-byte one and the palette from byte 54,
// where it follows that header; a file that says otherwise is not given as it holds.
void judge_header(const unsigned char* headers, ImageReport& report) {
    constexpr std::uint32_t read_size = bmp::headers_size - 14;
    report.header_size = read_le32(headers + 14);
    if (report.header_size < read_size) {
        report.fault = ImageFault::short_header;
    } else if (report.header_size > read_size && report.status == bmp::DescribeStatus::ok &&
               report.description.palette_count > 0) {
        report.fault = ImageFault::palette_elsewhere;
    }
}

}  // namespace

ImageReport ImageDescriber::describe(platform::FileHandle archive, std::uint64_t file_size,
                                     const EntryRecord& record) {
    ImageReport report;
    const std::uint32_t length = payload_length(record);
    if (length == 0 || !payload_inside(record, file_size)) return report;

    unsigned char header[bmp::headers_size];
    std::size_t got = 0;
    std::uint64_t size = length;
    if (!is_compressed(record)) {
        got = std::min<std::size_t>(sizeof header, length);
        if (!read(archive, record.data_offset, header, got, length)) return report;
    } else {
        size = record.unpacked_size;
        std::uint64_t offset = record.data_offset;
        const StreamInflater::Source source = [&](unsigned char* buffer, std::size_t want) {
            const bool done = read(archive, offset, buffer, want, length);
            offset += want;
            return done;
        };
        const StreamInflater::Sink sink = [&](const unsigned char* data, std::size_t piece) {
            const std::size_t take = std::min(piece, sizeof header - got);
            std::memcpy(header + got, data, take);
            got += take;
            return got < sizeof header;  // enough: stop inflating
        };
        const InflateStatus status = inflater_.inflate(length, record.unpacked_size, source, sink);
        // A stream that fails before giving the headers is extracted as stored: its zlib
        // header is what the file starts with, and that is no bitmap.
        if (status != InflateStatus::inflated && status != InflateStatus::write_failed) return report;
    }
    if (got < 2 || header[0] != 'B' || header[1] != 'M') return report;
    report.bitmap = true;
    report.status = bmp::describe_bitmap(header, got, size, report.description);
    if (report.status != bmp::DescribeStatus::too_short) judge_header(header, report);
    return report;
}
