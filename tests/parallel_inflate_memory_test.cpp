// Memory running out at each allocation in turn of a parallel inflation, the helper threads'
// starts among them: the inflation is undecided, leaving the entry to one thread, or gives
// exactly what uncompress gives; nothing escapes and nothing hangs. The hook replaces operator
// new for this program alone.
#include <gtest/gtest.h>
#include <zlib.h>

#include <new>
#include <string>

#include "allocation_hook.h"
#include "data.h"
#include "memory_stream.h"
#include "parallel_inflate.h"

namespace {

class Lend : public HelperOffer {
public:
    unsigned take(unsigned, unsigned most) override { return most; }
    void give_back(unsigned) override {}
};

TEST(ParallelInflateMemory, EachFailedAllocationLeavesItUndecidedOrRight) {
    std::string data;
    for (unsigned i = 0; data.size() < 400000; ++i) data += testsupport::noise(700, i) + testsupport::text(300, "m");
    std::string stream(compressBound(static_cast<uLong>(data.size())), '\0');
    uLongf length = static_cast<uLongf>(stream.size());
    ASSERT_EQ(compress2(reinterpret_cast<Bytef*>(&stream[0]), &length, reinterpret_cast<const Bytef*>(data.data()),
                        static_cast<uLong>(data.size()), 6),
              Z_OK);
    stream.resize(length);

    ParallelShape shape;
    shape.slice = 8 << 10;
    shape.part_output = 256 << 10;
    shape.input_piece = 4 << 10;
    shape.parts_held = 4;
    bool some_run_inflated = false;
    for (int nth = 1;; ++nth) {
        std::string out;
        const auto read = memory_stream::reader(stream);
        const auto sink = memory_stream::appender(out);
        allocation_hook::fail_allocation(nth);
        Lend lend;
        const ParallelStatus status = inflate_in_parallel(stream.size(), data.size(), lend, 3, read, sink, nullptr, shape);
        const int made = allocation_hook::allocations_made();
        allocation_hook::fail_allocation(0);
        ASSERT_TRUE(status == ParallelStatus::inflated || status == ParallelStatus::undecided) << nth;
        if (status == ParallelStatus::inflated) {
            ASSERT_EQ(out.size(), data.size()) << nth;
            ASSERT_TRUE(out == data) << nth;
            some_run_inflated = true;
        }
        if (made < nth) break;  // the failure was never reached: every allocation has had its turn
    }
    EXPECT_TRUE(some_run_inflated);
}

}  // namespace
