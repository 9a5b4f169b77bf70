// The build's inflater against zlib's uncompress, and the structure check against zlib, over
// well-formed, damaged and lenient-only streams.
#include <gtest/gtest.h>
#include <zlib.h>

#include "entry.h"
#include "inflate_cases.h"
#include "inflate_differential.h"
#include "zlib_check.h"

namespace {

using inflate_cases::Row;

class Inflate : public ::testing::TestWithParam<Row> {};

TEST_P(Inflate, GivesUncompressResult) {
    const Row& row = GetParam();
    EXPECT_EQ(inflate_differential::compare(inflate_payload, row.stream, row.room), "");
}

// The check must refuse every stream zlib refuses, but for its check value.
TEST_P(Inflate, StructureCheckAgreesWithZlib) {
    const Row& row = GetParam();
    std::string out(row.room, '\0');
    uLongf produced = static_cast<uLongf>(row.room);
    int z = uncompress(reinterpret_cast<Bytef*>(&out[0]), &produced,
                       reinterpret_cast<const Bytef*>(row.stream.data()), static_cast<uLong>(row.stream.size()));
    bool check = zlib_structure_acceptable(reinterpret_cast<const unsigned char*>(row.stream.data()),
                                           row.stream.size(), row.room);
    if (row.what == "wrong Adler-32") {
        EXPECT_NE(z, Z_OK);
        EXPECT_TRUE(check);
    } else {
        EXPECT_EQ(check, z == Z_OK) << "zlib says " << z;
    }
}

INSTANTIATE_TEST_SUITE_P(Rows, Inflate, ::testing::ValuesIn(inflate_cases::rows()));

}  // namespace
