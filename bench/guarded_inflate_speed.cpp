// guarded_inflate_speed.cpp - zlib against the guarded inflater of inflate/ on the largest
// compressed entry of an archive, held in memory, on one thread.
//
//   guarded_inflate_speed ARCHIVE [RUNS [WAY]]
//
// WAY is one of zlib, guarded, zlib-pieces, guarded-pieces, or all (the default): whole into a
// buffer of unpacked_size bytes (uncompress, fast_inflate::Inflater), or in pieces of 256 KiB
// in and 1 MiB out (zlib alone, fast_inflate::StreamingInflater) into a sink that copies them
// into such a buffer. Prints, for each way, the median wall-clock seconds of RUNS (default 5),
// nanoseconds per byte made, the Adler-32 of the bytes (taken outside the timing; the same for
// every way, or the run fails) and the blocks the faster inflater and zlib took. One way with RUNS 1 is what `valgrind
// --tool=callgrind` counts instructions of.
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "fast_inflate.h"
#include "largest_entry.h"
#include "platform.h"

namespace {

struct Outcome {
    double seconds = 0;
    std::size_t length = 0;
    fast_inflate::BlockCounts blocks;
    bool ok = false;
};

template <class Inflate>
Outcome timed(int runs, Inflate inflate) {
    std::vector<double> seconds;
    Outcome outcome;
    for (int run = 0; run < runs; ++run) {
        const auto start = std::chrono::steady_clock::now();
        outcome = inflate();
        seconds.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    std::sort(seconds.begin(), seconds.end());
    outcome.seconds = seconds[seconds.size() / 2];
    return outcome;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2 || argc > 4) {
        std::fprintf(stderr, "usage: guarded_inflate_speed ARCHIVE [RUNS [zlib|guarded|zlib-pieces|guarded-pieces|all]]\n");
        return 2;
    }
    const int runs = argc >= 3 ? std::max(1, std::atoi(argv[2])) : 5;
    const std::string way = argc == 4 ? argv[3] : "all";
    platform::File archive(platform::open_for_reading(argv[1]));
    std::optional<LargestEntry> found;
    if (!archive.is_open() || !(found = largest_compressed_entry(archive.get(), argv[1], "guarded_inflate_speed")))
        return 1;
    const EntryRecord& largest = found->record;
    std::vector<unsigned char> payload(payload_length(largest));
    if (platform::read_at(archive.get(), largest.data_offset, payload.data(), payload.size()) !=
        static_cast<std::int64_t>(payload.size())) {
        std::fprintf(stderr, "guarded_inflate_speed: cannot read the entry's payload in %s\n", argv[1]);
        return 1;
    }
    const std::size_t room = largest.unpacked_size;
    std::vector<unsigned char> out(room);

    fast_inflate::Inflater whole;
    fast_inflate::StreamingInflater pieces(256 << 10, 1 << 20);
    const auto in_pieces = [&](const std::function<fast_inflate::StreamStatus(
                                   const fast_inflate::StreamingInflater::Source&, const fast_inflate::StreamingInflater::Sink&)>&
                                   inflate) {
        Outcome o;
        std::size_t read = 0;
        const auto source = [&](unsigned char* buffer, std::size_t size) {
            std::memcpy(buffer, payload.data() + read, size);
            read += size;
            return true;
        };
        const auto sink = [&](const unsigned char* data, std::size_t size) {
            std::memcpy(out.data() + o.length, data, size);
            o.length += size;
            return true;
        };
        o.ok = inflate(source, sink) == fast_inflate::StreamStatus::inflated;
        return o;
    };
    const std::vector<std::pair<std::string, std::function<Outcome()>>> ways = {
        {"zlib", [&] {
             Outcome o;
             uLongf length = static_cast<uLongf>(room);
             o.ok = uncompress(out.data(), &length, payload.data(), static_cast<uLong>(payload.size())) == Z_OK;
             o.length = length;
             return o;
         }},
        {"guarded", [&] {
             Outcome o;
             std::size_t length = room;
             o.ok = whole.uncompress(payload.data(), payload.size(), out.data(), &length);
             o.length = length;
             o.blocks = whole.last_blocks();
             return o;
         }},
        {"zlib-pieces", [&] {
             fast_inflate::StreamingInflater plain(256 << 10, 1 << 20, fast_inflate::Limits{~std::size_t{0}, 0, 0});
             return in_pieces([&](const auto& source, const auto& sink) { return plain.inflate(payload.size(), room, source, sink); });
         }},
        {"guarded-pieces", [&] {
             Outcome o = in_pieces([&](const auto& source, const auto& sink) { return pieces.inflate(payload.size(), room, source, sink); });
             o.blocks = pieces.last_blocks();
             return o;
         }},
    };

    std::printf("entry: %u bytes compressed, %zu inflated\n", largest.stored_size, room);
    unsigned long expected = 0;
    bool first = true;
    for (const auto& [name, inflate] : ways) {
        if (way != "all" && way != name) continue;
        std::fill(out.begin(), out.end(), 0);
        const Outcome o = timed(runs, inflate);
        const unsigned long adler = adler32(adler32(0, nullptr, 0), out.data(), static_cast<uInt>(o.length));
        if (!o.ok || o.length != room || (!first && adler != expected)) {
            std::fprintf(stderr, "guarded_inflate_speed: %s %s\n", name.c_str(), o.ok ? "made other bytes" : "failed");
            return 1;
        }
        expected = adler;
        first = false;
        std::printf("%-15s %8.3f s %6.3f ns/byte  adler %08lx  blocks %llu fast, %llu by zlib\n", name.c_str(), o.seconds,
                    1e9 * o.seconds / static_cast<double>(room), adler, static_cast<unsigned long long>(o.blocks.fast),
                    static_cast<unsigned long long>(o.blocks.by_zlib));
    }
    return 0;
}
