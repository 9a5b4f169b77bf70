// inflate_differential_fuzz.cpp - libFuzzer target: the libdeflate inflater and the structure
// check against zlib's uncompress.
//
// Input: byte 0 chooses the form, bytes 1-3 the room (little-endian, at most 1 MiB), the rest
// is the stream. With byte 0 even the stream is used as it is. With byte 0 odd it is a raw
// deflate body: a zlib header goes before it and, when libdeflate can inflate the body, the
// Adler-32 of what it produced after it, so that streams only a lenient inflater accepts get
// a matching check value and reach the comparison.
//
// Built by fuzz/CMakeLists.txt where libdeflate is installed (tolvane_extract then holds
// inflate_libdeflate.cpp).
#include <libdeflate.h>
#include <zlib.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_check.h"
#include "inflate.h"
#include "inflate_differential.h"
#include "zlib_check.h"

namespace {

std::string wrap_raw(const std::string& body, std::size_t room) {
    std::string stream = "\x78\x9C" + body;
    static libdeflate_decompressor* d = libdeflate_alloc_decompressor();
    std::vector<unsigned char> out(room + 1);
    std::size_t produced = 0;
    uLong adler = adler32(0, nullptr, 0);
    if (libdeflate_deflate_decompress(d, body.data(), body.size(), out.data(), room, &produced) ==
        LIBDEFLATE_SUCCESS)
        adler = adler32(adler, out.data(), static_cast<uInt>(produced));
    for (int shift = 24; shift >= 0; shift -= 8) stream.push_back(static_cast<char>((adler >> shift) & 0xFF));
    return stream;
}

// zlib's one-call inflation, as uncompress does it, keeping the message.
int zlib_inflate(const std::string& stream, std::size_t room, const char** message) {
    std::vector<unsigned char> out(room + 1);
    z_stream z{};
    if (inflateInit(&z) != Z_OK) std::abort();
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(stream.data()));
    z.avail_in = static_cast<uInt>(stream.size());
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(room);
    int result = inflate(&z, Z_NO_FLUSH);
    *message = z.msg;
    inflateEnd(&z);
    return result;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 4) return 0;
    const std::size_t room = 1 + ((data[1] | (data[2] << 8) | (static_cast<std::size_t>(data[3]) << 16)) & 0xFFFFF);
    std::string stream(reinterpret_cast<const char*>(data + 4), size - 4);
    if (data[0] & 1) stream = wrap_raw(stream, room);

    std::string difference = inflate_differential::compare(inflate_with_libdeflate, stream, room);
    if (!difference.empty()) {
        fuzz::fail("inflate_with_libdeflate differs from uncompress: " + difference);
    }

    const char* message = nullptr;
    int z = zlib_inflate(stream, room, &message);
    bool check = zlib_structure_acceptable(reinterpret_cast<const unsigned char*>(stream.data()), stream.size(), room);
    bool zlib_ok = z == Z_STREAM_END;
    bool only_the_check_value = !zlib_ok && message && std::strcmp(message, "incorrect data check") == 0;
    if (check != (zlib_ok || only_the_check_value))
        fuzz::fail("structure check says " + std::to_string(check) + ", zlib says " + std::to_string(z) + " (" +
                   (message ? message : "") + ")");
    return 0;
}
