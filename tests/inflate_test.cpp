// The streaming inflater that extraction writes with against inflate_payload, zlib's uncompress
// into one buffer of the same room, which inspection loads entries with: over well-formed,
// damaged and lenient-only streams, fed and drained in pieces of several sizes.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "entry.h"
#include "inflate_cases.h"
#include "inflate_differential.h"

namespace {

using inflate_cases::Row;

// Input and output pieces from one byte up, so that every row crosses piece boundaries.
const std::size_t pieces[][2] = {{1, 1}, {2, 7}, {4096, 1000}, {StreamInflater::default_input_piece, StreamInflater::default_output_piece}};
std::size_t piece_row = 0;
StreamInflater* reused = nullptr;  // when set, the inflater every call shares

bool streaming(const unsigned char* source, std::size_t source_length, unsigned char* destination,
               std::size_t* length) {
    StreamInflater own(pieces[piece_row][0], pieces[piece_row][1]);
    StreamInflater& inflater = reused ? *reused : own;
    std::size_t read = 0, written = 0;
    const StreamInflater::Source take = [&](unsigned char* buffer, std::size_t size) {
        if (size > source_length - read) return false;
        std::copy(source + read, source + read + size, buffer);
        read += size;
        return true;
    };
    const StreamInflater::Sink put = [&](const unsigned char* data, std::size_t size) {
        // The inflater never hands over more than the room it was given.
        if (size > *length - written) return false;
        std::copy(data, data + size, destination + written);
        written += size;
        return true;
    };
    if (inflater.inflate(source_length, *length, take, put) != InflateStatus::inflated) return false;
    *length = written;
    return true;
}

class Inflate : public ::testing::TestWithParam<Row> {};

TEST_P(Inflate, StreamingGivesUncompressResult) {
    const Row& row = GetParam();
    for (piece_row = 0; piece_row < std::size(pieces); ++piece_row)
        EXPECT_EQ(inflate_differential::compare(streaming, row.stream, row.room), "")
            << "pieces of " << pieces[piece_row][0] << " and " << pieces[piece_row][1] << " bytes";
}

// One inflater serves entry after entry: nothing of one stream carries over to the next.
TEST(StreamingInflate, InflaterIsReusedAcrossStreams) {
    StreamInflater inflater(4096, 1000);
    reused = &inflater;
    for (const Row& row : inflate_cases::rows())
        EXPECT_EQ(inflate_differential::compare(streaming, row.stream, row.room), "") << row.what;
    reused = nullptr;
}

INSTANTIATE_TEST_SUITE_P(Rows, Inflate, ::testing::ValuesIn(inflate_cases::rows()));

}  // namespace
