// parallel_inflate_fuzz.cpp - libFuzzer target: whatever the parallel inflater claims to have
// inflated is exactly what zlib's uncompress gives into the same room.
//
// Input: byte 0 chooses the parts' shape and whether the rest is deflated first (odd) or taken
// as the stream itself (even); bytes 1-2 a byte of a deflated stream to flip, byte 1's top
// half also the ask from which helpers are lent; byte 3 the room, as a share of four times
// the rest's size; the rest is the data.
#include <zlib.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <vector>

#include "fuzz_check.h"
#include "parallel_inflate.h"

namespace {

class Lend : public HelperOffer {
public:
    explicit Lend(unsigned after) : after_(after) {}
    unsigned take(unsigned, unsigned most) override { return asks_++ < after_ ? 0 : most; }
    void give_back(unsigned) override {}

private:
    const unsigned after_;
    unsigned asks_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 4) return 0;
    const unsigned mode = data[0];
    const std::size_t flip = static_cast<std::size_t>(data[1]) << 8 | data[2];
    const std::size_t room = 1 + (4 * (size - 4) + 64) * data[3] / 255;
    data += 4;
    size -= 4;

    std::optional<std::vector<unsigned char>> made = fuzz::stream_from(mode, flip, data, size);
    if (!made) return 0;
    std::vector<unsigned char>& stream = *made;

    ParallelShape shape;
    shape.slice = 8 + (mode >> 4) * 16;
    shape.part_output = 64 + (mode & 0x0E) * 512;
    shape.input_piece = 2 + (mode >> 5);
    shape.parts_held = 2 + (mode >> 6);
    shape.in_order_output = 64 + (mode & 0x0E) * 32;
    const unsigned helpers = 1 + (mode >> 6);
    Lend lend(static_cast<unsigned>(flip >> 12));

    std::vector<unsigned char> out;
    const auto read = [&](std::uint64_t offset, unsigned char* buffer, std::size_t count) {
        fuzz::require(offset <= stream.size() && count <= stream.size() - offset, "reads stay inside the stream");
        std::memcpy(buffer, stream.data() + offset, count);
        return true;
    };
    const auto sink = [&](const unsigned char* bytes, std::size_t count) {
        fuzz::require(count <= room - out.size(), "never more bytes than the room");
        out.insert(out.end(), bytes, bytes + count);
        return true;
    };
    const ParallelStatus status = inflate_in_parallel(stream.size(), room, lend, helpers, read, sink, nullptr, shape);
    fuzz::require(status == ParallelStatus::inflated || status == ParallelStatus::undecided,
                  "a sink that takes everything is never refused");
    if (status != ParallelStatus::inflated) return 0;

    std::vector<unsigned char> expected(room);
    uLongf length = static_cast<uLongf>(room);
    fuzz::require(uncompress(expected.data(), &length, stream.data(), static_cast<uLong>(stream.size())) == Z_OK,
                  "what the parallel inflater inflates, uncompress inflates");
    fuzz::require(length == out.size() && std::equal(out.begin(), out.end(), expected.begin()),
                  "the parallel inflater gives uncompress's bytes");
    return 0;
}
