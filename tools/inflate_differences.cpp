// inflate_differences.cpp - where ISA-L alone and zlib's uncompress part, on the mutated
// streams of the fast inflater's tests; and the guarded inflater beside uncompress on each.
//
//   inflate_differences [COUNT [SEED [compressed]]]
//
// Runs COUNT mutations (default 1,000,000) from SEED of the tests' bases (with `compressed`, of
// the compressor's streams alone, without the built ones), each stream's check value recomputed
// half the time over what ISA-L alone makes of it, and prints how often ISA-L alone (its zlib
// mode, the verdict success only where it reports the stream finished) and uncompress agree,
// and where they part, by zlib's reason or ISA-L's code. Exits 1 if the guarded inflater ever
// gives another verdict than uncompress.
#include <isa-l/igzip_lib.h>
#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "fast_inflate.h"
#include "inflate_mutations.h"

namespace {

using inflate_mutations::bytes_of;

struct Outcome {
    bool ok = false;
    std::string why;  // the failure's reason
    std::string bytes;
};

// uncompress's verdict, with zlib's own reason for a failure.
Outcome by_zlib(const std::string& stream, std::size_t room) {
    Outcome o;
    o.bytes.assign(room, '\0');
    z_stream z{};
    inflateInit(&z);
    z.next_in = const_cast<Bytef*>(bytes_of(stream));
    z.avail_in = static_cast<uInt>(stream.size());
    z.next_out = reinterpret_cast<Bytef*>(&o.bytes[0]);
    z.avail_out = static_cast<uInt>(room);
    const int result = inflate(&z, Z_FINISH);
    o.ok = result == Z_STREAM_END;
    if (result == Z_NEED_DICT) o.why = "a preset dictionary";
    else if (result == Z_BUF_ERROR && z.avail_out == 0) o.why = "more than the room";
    else if (result == Z_BUF_ERROR) o.why = "the stream ends early";
    else if (!o.ok) o.why = z.msg ? z.msg : "error " + std::to_string(result);
    o.bytes.resize(o.ok ? z.total_out : 0);
    inflateEnd(&z);
    return o;
}

Outcome by_isal(const std::string& stream, std::size_t room) {
    static inflate_state s;
    Outcome o;
    o.bytes.assign(room, '\0');
    isal_inflate_init(&s);
    s.crc_flag = ISAL_ZLIB;
    s.next_in = const_cast<std::uint8_t*>(bytes_of(stream));
    s.avail_in = static_cast<std::uint32_t>(stream.size());
    s.next_out = reinterpret_cast<std::uint8_t*>(&o.bytes[0]);
    s.avail_out = static_cast<std::uint32_t>(room);
    const int result = isal_inflate(&s);
    o.ok = result == ISAL_DECOMP_OK && s.block_state == ISAL_BLOCK_FINISH;
    if (!o.ok) o.why = result != ISAL_DECOMP_OK ? "code " + std::to_string(result) : "stops unfinished";
    o.bytes.resize(o.ok ? s.total_out : 0);
    return o;
}

}  // namespace

int main(int argc, char** argv) {
    const std::size_t count = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 1000000;
    std::mt19937 random(argc > 2 ? static_cast<unsigned>(std::strtoul(argv[2], nullptr, 10)) : 1);
    const bool compressed = argc > 3 && std::string(argv[3]) == "compressed";
    const std::vector<inflate_cases::Row> bases =
        compressed ? inflate_mutations::compressor_bases() : inflate_mutations::mutation_bases();
    fast_inflate::Inflater guarded;
    std::map<std::string, std::size_t> tally;
    std::size_t wrong = 0;
    for (std::size_t i = 0; i < count; ++i) {
        const inflate_cases::Row& base = bases[i % bases.size()];
        std::string stream = inflate_mutations::mutate(base.stream, random);
        std::size_t room = base.room;
        if (random() % 2) std::tie(stream, room) = inflate_mutations::recomputed(stream, room, random);
        const Outcome zlib = by_zlib(stream, room), isal = by_isal(stream, room);
        std::string key;
        if (zlib.ok && isal.ok) key = zlib.bytes == isal.bytes ? "both inflate, the same bytes" : "both inflate, other bytes";
        else if (!zlib.ok && !isal.ok) key = "both fail";
        else if (isal.ok) key = "ISA-L alone inflates; zlib: " + zlib.why;
        else key = "zlib inflates; ISA-L alone: " + isal.why;
        ++tally[key];
        std::string out(room, '\0');
        std::size_t length = room;
        const bool ok = guarded.uncompress(bytes_of(stream), stream.size(), reinterpret_cast<unsigned char*>(&out[0]), &length);
        if (ok != zlib.ok || (ok && out.substr(0, length) != zlib.bytes)) {
            ++wrong;
            std::fprintf(stderr, "the guarded inflater differs from uncompress: %s, mutation %zu\n", base.what.c_str(), i);
        }
    }
    std::printf("| %zu mutated streams (seed %s, %s) | count |\n|---|---:|\n", count, argc > 2 ? argv[2] : "1",
                compressed ? "the compressor's" : "the compressor's and the built ones");
    for (const auto& [key, n] : tally) std::printf("| %s | %zu |\n", key.c_str(), n);
    std::printf("| the guarded inflater's verdict not uncompress's | %zu |\n", wrong);
    return wrong == 0 ? 0 : 1;
}
