// The libdeflate inflater against zlib's uncompress; built wherever libdeflate is installed.
#include <gtest/gtest.h>

#include "inflate.h"
#include "inflate_cases.h"
#include "inflate_differential.h"

namespace {

using inflate_cases::Row;

class LibdeflateInflate : public ::testing::TestWithParam<Row> {};

TEST_P(LibdeflateInflate, GivesUncompressResult) {
    const Row& row = GetParam();
    EXPECT_EQ(inflate_differential::compare(inflate_with_libdeflate, row.stream, row.room), "");
}

INSTANTIATE_TEST_SUITE_P(Rows, LibdeflateInflate, ::testing::ValuesIn(inflate_cases::rows()));

}  // namespace
