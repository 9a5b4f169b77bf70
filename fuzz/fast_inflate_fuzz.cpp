// fast_inflate_fuzz.cpp - libFuzzer target: the inflaters of fast_inflate.h give uncompress's
// verdict into the same room, whole and in pieces.
//
// Input: byte 0 chooses whether the rest is deflated first (odd, at level (byte 0 >> 1) % 10)
// or taken as the stream itself (even), and bits 5-7 the pieces; bytes 1-2 a byte of a
// deflated stream to flip; byte 3 the room, as a share of four times the rest's size, where
// its top bit is clear; where it is set, the stream's check value is first made to match what
// ISA-L alone makes of it (it takes incomplete codes), and the room is that output's size with
// byte 3's low bits choosing one byte less, exactly, or one more. The rest is the data.
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "fast_inflate.h"
#include "fuzz_check.h"
#ifdef TOLVANE_FUZZ_ISAL
#include <isa-l/igzip_lib.h>
#endif

namespace {

struct Verdict {
    bool ok = false;
    std::vector<unsigned char> bytes;
};

Verdict by_uncompress(const std::vector<unsigned char>& stream, std::size_t room) {
    Verdict v;
    v.bytes.resize(room);
    uLongf length = static_cast<uLongf>(room);
    v.ok = uncompress(v.bytes.data(), &length, stream.data(), static_cast<uLong>(stream.size())) == Z_OK;
    v.bytes.resize(v.ok ? length : 0);
    return v;
}

void require_same(const Verdict& expected, const Verdict& actual, const char* what) {
    fuzz::require(expected.ok == actual.ok, what);
    fuzz::require(!expected.ok || expected.bytes == actual.bytes, what);
}

// Makes the check value match what ISA-L alone inflates the deflate data to, and sets `room`
// around that size. False where ISA-L makes nothing of it.
bool recompute_check(std::vector<unsigned char>& stream, std::size_t& room, unsigned choice) {
#ifdef TOLVANE_FUZZ_ISAL
    if (stream.size() < 2) return false;
    std::vector<unsigned char> out(room);
    static inflate_state s;
    isal_inflate_init(&s);
    s.crc_flag = ISAL_DEFLATE;
    s.next_in = stream.data() + 2;
    s.avail_in = static_cast<std::uint32_t>(stream.size() - 2);
    s.next_out = out.data();
    s.avail_out = static_cast<std::uint32_t>(out.size());
    if (isal_inflate(&s) != ISAL_DECOMP_OK || s.block_state != ISAL_BLOCK_FINISH) return false;
    stream.resize(stream.size() - s.avail_in - static_cast<std::size_t>(s.read_in_length / 8));
    const uLong adler = adler32(1, out.data(), static_cast<uInt>(s.total_out));
    for (int shift = 24; shift >= 0; shift -= 8) stream.push_back(static_cast<unsigned char>(adler >> shift));
    room = s.total_out + choice % 3;
    if (room > 1) --room;
    return true;
#else
    (void)stream;
    (void)room;
    (void)choice;
    return false;
#endif
}

struct Shape {
    std::size_t input, output;
    fast_inflate::Limits limits;
};

// Every block through the guard, in pieces that hold only small blocks whole.
constexpr fast_inflate::Limits seams{0, 0, 0, 0};
const Shape shapes[8] = {
    {1, 1, {}},         {16 << 10, 64 << 10, {}}, {700, 300, seams},    {1500, 4000, seams},
    {3000, 2500, seams}, {9, 70, seams},          {5000, 20000, seams}, {64 << 10, 1 << 16, seams},
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 4) return 0;
    const unsigned mode = data[0], flip = static_cast<unsigned>(data[1]) << 8 | data[2], room_byte = data[3];
    data += 4;
    size -= 4;

    std::optional<std::vector<unsigned char>> made = fuzz::stream_from(mode, flip, data, size);
    if (!made) return 0;
    std::vector<unsigned char>& stream = *made;
    std::size_t room = 1 + (4 * size + 64) * (room_byte & 0x7F) / 127;
    if (room_byte & 0x80) {
        room = 8 * stream.size() + 4096;  // larger outputs are bombs, no news for the check value
        if (!recompute_check(stream, room, room_byte)) room = 1 + (4 * size + 64) * (room_byte & 0x7F) / 127;
    }

    const Verdict expected = by_uncompress(stream, room);
    const Shape& shape = shapes[mode >> 5];

    fast_inflate::Inflater whole(shape.limits);
    Verdict actual;
    actual.bytes.assign(room + 16, 0xA5);
    std::size_t length = room;
    actual.ok = whole.uncompress(stream.data(), stream.size(), actual.bytes.data(), &length);
    fuzz::require(std::all_of(actual.bytes.begin() + room, actual.bytes.end(), [](unsigned char b) { return b == 0xA5; }),
                  "nothing is written past the room");
    actual.bytes.resize(actual.ok ? length : 0);
    require_same(expected, actual, "the one-shot inflater gives uncompress's verdict");

    fast_inflate::StreamingInflater pieces(shape.input, shape.output, shape.limits);
    Verdict streamed;
    std::size_t read = 0;
    const auto source = [&](unsigned char* buffer, std::size_t count) {
        fuzz::require(count <= shape.input && count <= stream.size() - read, "reads stay inside the stream and the piece");
        std::memcpy(buffer, stream.data() + read, count);
        read += count;
        return true;
    };
    const auto sink = [&](const unsigned char* bytes, std::size_t count) {
        fuzz::require(count <= shape.output && count <= room - streamed.bytes.size(), "never more than the piece or the room");
        streamed.bytes.insert(streamed.bytes.end(), bytes, bytes + count);
        return true;
    };
    const fast_inflate::StreamStatus status = pieces.inflate(stream.size(), room, source, sink);
    fuzz::require(status == fast_inflate::StreamStatus::inflated || status == fast_inflate::StreamStatus::refused,
                  "a source and a sink that never fail leave only the verdict");
    streamed.ok = status == fast_inflate::StreamStatus::inflated;
    if (!streamed.ok) streamed.bytes.clear();
    require_same(expected, streamed, "the inflater in pieces gives uncompress's verdict");
    return 0;
}
