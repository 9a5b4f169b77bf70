// inflate_speed.cpp - the largest compressed entry of an archive written by EntryWriter with a
// given number of helper threads lent to it, the way a worker writes it once the others idle.
//
//   inflate_speed ARCHIVE OUTPUT HELPERS [RUNS [AFTER]]
//
// Prints the median wall-clock seconds of RUNS writes (default 3) and the Adler-32 of OUTPUT,
// so that runs with different helpers can be compared byte for byte. HELPERS 0 is one thread.
// With AFTER the helpers are lent only from the writer's AFTER-th ask on (about one ask per
// 256 KiB inflated), and HELPERS 0 is the writer offered helpers that never come.
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "entry.h"
#include "largest_entry.h"
#include "parallel_inflate.h"
#include "platform.h"

namespace {

// Lends `count` threads from the `after`-th ask on.
class Lend : public HelperOffer {
public:
    Lend(unsigned count, unsigned after) : count_(count), after_(after) {}
    unsigned take(unsigned fewest, unsigned most) override {
        if (asks_++ < after_) return 0;
        const unsigned count = std::min(most, count_ - lent_);
        if (count < fewest) return 0;
        lent_ += count;
        return count;
    }
    void give_back(unsigned count) override { lent_ -= count; }

private:
    const unsigned count_, after_;
    std::atomic<unsigned> lent_{0};
    unsigned asks_ = 0;
};

uLong adler_of(const std::string& path) {
    platform::File file(platform::open_for_reading(path));
    std::vector<unsigned char> buffer(1 << 20);
    uLong adler = adler32(0, nullptr, 0);
    for (std::uint64_t offset = 0;;) {
        const std::int64_t got = platform::read_at(file.get(), offset, buffer.data(), buffer.size());
        if (got <= 0) break;
        adler = adler32(adler, buffer.data(), static_cast<uInt>(got));
        offset += static_cast<std::uint64_t>(got);
    }
    return adler;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4 || argc > 6) {
        std::fprintf(stderr, "usage: inflate_speed ARCHIVE OUTPUT HELPERS [RUNS [AFTER]]\n");
        return 2;
    }
    const std::string output = argv[2];
    const unsigned helpers = static_cast<unsigned>(std::strtoul(argv[3], nullptr, 10));
    const int runs = argc >= 5 ? std::atoi(argv[4]) : 3;
    const bool late = argc == 6;
    const unsigned after = late ? static_cast<unsigned>(std::strtoul(argv[5], nullptr, 10)) : 0;
    platform::File archive(platform::open_for_reading(argv[1]));
    std::optional<LargestEntry> found;
    if (!archive.is_open() || !(found = largest_compressed_entry(archive.get(), argv[1], "inflate_speed"))) return 1;
    const EntryRecord& largest = found->record;

    std::vector<double> seconds;
    for (int run = 0; run < runs; ++run) {
        Lend lend(helpers, after);
        platform::File out(platform::create_for_writing(output));
        EntryWriter writer;
        if (helpers > 0 || late) writer.offer_helpers(&lend);
        const auto start = std::chrono::steady_clock::now();
        const OutputResult result = writer.write(archive.get(), largest, out.get());
        out.close();
        seconds.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        if (result.status != OutputStatus::written) {
            std::fprintf(stderr, "inflate_speed: the write failed\n");
            return 1;
        }
    }
    std::sort(seconds.begin(), seconds.end());
    std::printf("%.3f %08lx\n", seconds[seconds.size() / 2], static_cast<unsigned long>(adler_of(output)));
    return 0;
}
