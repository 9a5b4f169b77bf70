// image_description.cpp - the first bytes of an entry, through the BMP reader's header checks.
#include "image_description.h"

#include <algorithm>
#include <cstring>

ImageReport ImageDescriber::describe(platform::FileHandle archive, std::uint64_t file_size,
                                     const EntryRecord& record) {
    ImageReport report;
    const std::uint32_t length = payload_length(record);
    if (length == 0 || !payload_inside(record, file_size)) return report;

    unsigned char header[bmp::headers_size];
    std::size_t got = 0;
    std::uint64_t size = length;
    if (!is_compressed(record)) {
        const std::int64_t read = platform::read_at(archive, record.data_offset, header,
                                                    std::min<std::size_t>(sizeof header, length));
        if (read < 0) return report;
        got = static_cast<std::size_t>(read);
    } else {
        size = record.unpacked_size;
        std::uint64_t offset = record.data_offset;
        const StreamInflater::Source source = [&](unsigned char* buffer, std::size_t want) {
            const std::int64_t read = platform::read_at(archive, offset, buffer, want);
            offset += want;
            return read == static_cast<std::int64_t>(want);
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
    return report;
}
