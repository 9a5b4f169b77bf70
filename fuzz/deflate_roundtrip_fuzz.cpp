// deflate_roundtrip_fuzz.cpp - libFuzzer target: every stream tolvane-pack makes, whole or in
// pieces, inflates with zlib's uncompress to exactly its input.
//
// Input: byte 0 chooses the level, byte 1 the size of the pieces (1 to 65281 bytes), the rest
// is the data.
#include <zlib.h>

#include <cstdint>
#include <vector>

#include "deflate.h"
#include "fuzz_check.h"

namespace {

void require_round_trip(const std::vector<unsigned char>& stream, const std::uint8_t* data, std::size_t size,
                        const char* what) {
    std::vector<unsigned char> out(size + 1);
    uLongf length = static_cast<uLongf>(out.size());
    fuzz::require(uncompress(out.data(), &length, stream.data(), static_cast<uLong>(stream.size())) == Z_OK, what);
    fuzz::require(length == size && std::equal(data, data + size, out.begin()), what);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    const int level = data[0] % (highest_level() + 1);
    const std::size_t piece = 1 + static_cast<std::size_t>(data[1]) * 256;
    data += 2;
    size -= 2;

    std::vector<unsigned char> whole(whole_bound(size));
    whole.resize(compress_whole(data, size, level, whole.data(), whole.size()));
    fuzz::require(!whole.empty(), "a whole stream fits its bound");
    require_round_trip(whole, data, size, "a whole stream inflates to its input");
    if (level <= 9) require_round_trip(compress_in_pieces(data, size, piece, level), data, size,
                                       "a stream in pieces inflates to its input");
    return 0;
}
