// fuzz_check.cpp - the failure report, and inflation by streaming as an independent witness
// for the fuzz targets.
#include "fuzz_check.h"

#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace fuzz {

namespace {

// Taken while the process starts, before libFuzzer points descriptor 2 at /dev/null.
const int report_fd = dup(2);

// Streams the inflation of `source`, comparing its output with `expected` when that is given.
// True when the stream ends cleanly after at most `limit` bytes, all equal to `expected`.
bool stream(const unsigned char* source, std::size_t source_length, std::uint64_t limit,
            const unsigned char* expected, std::uint64_t* produced_out) {
    z_stream zs{};
    if (inflateInit(&zs) != Z_OK) return false;
    zs.next_in = const_cast<unsigned char*>(source);
    // avail_in is a uInt, so the length is capped at 1 GiB before the cast to keep it from
    // wrapping.
    zs.avail_in = static_cast<uInt>(std::min<std::size_t>(source_length, 1u << 30));
    unsigned char chunk[16384];
    std::uint64_t produced = 0;
    bool same = true;
    int result = Z_OK;
    // Truncated input cannot hang the loop: once inflate can make no progress it returns
    // Z_BUF_ERROR, which ends it like any other error.
    while (same && result == Z_OK) {
        zs.next_out = chunk;
        zs.avail_out = sizeof chunk;
        result = inflate(&zs, Z_NO_FLUSH);
        std::size_t got = sizeof chunk - zs.avail_out;
        // The size test must come first: `expected` holds `limit` bytes, so it keeps memcmp inside
        // them. With a limit of 20000, the first full chunk leaves 3616, and a second of 4000 is
        // refused uncompared. It also keeps `produced` at or below `limit` while the loop runs, so
        // the subtraction cannot wrap.
        if (got > limit - produced ||
            (expected && std::memcmp(chunk, expected + produced, got) != 0)) {
            same = false;
        }
        produced += got;
    }
    inflateEnd(&zs);
    *produced_out = produced;
    // Z_STREAM_END comes only after zlib has matched the Adler-32; bytes after the stream's end
    // are ignored.
    return same && result == Z_STREAM_END;
}

}  // namespace

void fail(const std::string& what) {
    const std::string line = "fuzz property failed: " + what + "\n";
    const int fd = report_fd >= 0 ? report_fd : 2;
    // write may take only part of the line, so each pass resumes at `done`; an error gives up on
    // the message, never on the abort.
    for (std::size_t done = 0; done < line.size();) {
        ssize_t n = write(fd, line.data() + done, line.size() - done);
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
    }
    std::abort();
}

bool inflates_to(const unsigned char* source, std::size_t source_length,
                 const unsigned char* expected, std::size_t expected_length) {
    std::uint64_t produced = 0;
    // The limit rejects longer output, the length test shorter: a stream giving "ab" for "abc"
    // passes the first and fails with 2 against 3.
    return stream(source, source_length, expected_length, expected, &produced) &&
           produced == expected_length;
}

bool inflates_within(const unsigned char* source, std::size_t source_length, std::uint64_t limit) {
    std::uint64_t produced = 0;
    return stream(source, source_length, limit, nullptr, &produced);
}

bool inflated_from_somewhere(const std::string& input, const std::string& expected) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(input.data());
    const auto* want = reinterpret_cast<const unsigned char*>(expected.data());
    for (std::size_t offset = 0; offset + 2 <= input.size(); ++offset) {
        // A zlib header has 8 in its first byte's low nibble and is a multiple of 31 as a
        // big-endian number: 0x789C is 30876, or 31 * 996. Other offsets are skipped without
        // starting an inflater.
        unsigned header = bytes[offset] << 8 | bytes[offset + 1];
        if ((bytes[offset] & 0x0F) != 8 || header % 31 != 0) continue;
        if (inflates_to(bytes + offset, input.size() - offset, want, expected.size())) return true;
    }
    return false;
}

std::optional<std::vector<unsigned char>> stream_from(unsigned mode, std::size_t flip, const std::uint8_t* data,
                                                      std::size_t size) {
    if (!(mode & 1)) return std::vector<unsigned char>(data, data + size);
    std::vector<unsigned char> stream(compressBound(static_cast<uLong>(size)));
    uLongf length = static_cast<uLongf>(stream.size());
    if (compress2(stream.data(), &length, data, static_cast<uLong>(size), static_cast<int>(mode >> 1) % 10) != Z_OK)
        return std::nullopt;
    stream.resize(length);
    // A flip of 10 inverts bit 2 of byte 10. A position past the compressed end leaves the stream
    // intact.
    if (flip != 0 && flip < stream.size()) stream[flip] ^= static_cast<unsigned char>(1 << (flip % 8));
    return stream;
}

}  // namespace fuzz
