// Memory running out at each allocation in turn of the guarded inflaters, whole and in pieces,
// on a stream that inflates and on one that zlib refuses after a block the faster inflater
// takes: each run ends in std::bad_alloc or in uncompress's verdict, never in another, and the
// inflater serves the next stream as well. The hook replaces operator new for this program alone.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "allocation_hook.h"
#include "data.h"
#include "fast_inflate.h"
#include "inflate_mutations.h"

namespace {

// Inflates `stream` whole (pieces 0) or in pieces, into `out`, which holds `room` bytes already.
bool inflate(const std::string& stream, std::size_t room, std::size_t pieces, std::string& out) {
    if (pieces == 0) {
        fast_inflate::Inflater inflater;
        std::size_t length = room;
        const bool ok = inflater.uncompress(inflate_mutations::bytes_of(stream), stream.size(),
                                            reinterpret_cast<unsigned char*>(&out[0]), &length);
        out.resize(ok ? length : 0);
        return ok;
    }
    fast_inflate::StreamingInflater inflater(pieces, 4 * pieces);
    std::size_t read = 0, written = 0;
    const auto source = [&](unsigned char* buffer, std::size_t size) {
        std::memcpy(buffer, stream.data() + read, size);
        read += size;
        return true;
    };
    const auto sink = [&](const unsigned char* data, std::size_t size) {
        std::memcpy(&out[written], data, size);
        written += size;
        return true;
    };
    const bool ok = inflater.inflate(stream.size(), room, source, sink) == fast_inflate::StreamStatus::inflated;
    out.resize(ok ? written : 0);
    return ok;
}

TEST(FastInflateMemory, EachFailedAllocationThrowsOrGivesTheVerdict) {
    const std::string data = testsupport::log_lines(300000, 3);
    const inflate_cases::Row refused = inflate_mutations::guard_rows().front();
    const inflate_cases::Row streams[] = {{"inflates", inflate_cases::compress(data, 6), data.size()}, refused};
    for (const inflate_cases::Row& row : streams) {
        const inflate_mutations::Verdict expected = inflate_mutations::by_uncompress(row.stream, row.room);
        for (std::size_t pieces : {std::size_t{0}, std::size_t{16 << 10}}) {
            bool some_run_ended = false;
            for (int nth = 1;; ++nth) {
                std::string out(row.room, '\0');
                allocation_hook::fail_allocation(nth);
                bool threw = false, ok = false;
                try {
                    ok = inflate(row.stream, row.room, pieces, out);
                } catch (const std::bad_alloc&) {
                    threw = true;
                }
                const int made = allocation_hook::allocations_made();
                allocation_hook::fail_allocation(0);
                if (!threw) {
                    ASSERT_EQ(ok, expected.ok) << row.what << ", pieces " << pieces << ", allocation " << nth;
                    ASSERT_TRUE(out == expected.bytes) << row.what << ", pieces " << pieces << ", allocation " << nth;
                    some_run_ended = true;
                }
                if (made < nth) break;  // every allocation has had its turn
            }
            EXPECT_TRUE(some_run_ended) << row.what;
        }
    }
}

}  // namespace
