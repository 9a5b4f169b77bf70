// Damaged archives: every truncation and every flipped byte of a small valid archive must end
// in a defined exit status, write nothing outside the working directory, write only bytes that
// came from the archive or from inflating the original entries, and come out the same with
// eight workers as one entry at a time.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "in_process.h"
#include "pak_writer.h"

namespace {

using namespace testsupport;

const std::vector<std::string> contents = {
    std::string(2000, 'a') + "tail", "stored bytes", "", "\x01\x02\x03\x04"};

std::string valid_archive() {
    return build_pak({
        compressed_entry("dir\\sub/packed.txt", contents[0]),
        stored_entry("dir/plain.txt", contents[1]),
        stored_entry("empty", contents[2]),
        stored_by_unpacked_size("名前.bin", contents[3]),
    });
}

// Runs the extractor in-process on `archive`, one entry at a time and with eight workers, and
// checks what it left behind: the same for both, and nothing it should not have written.
void check_run(const std::string& archive, const std::string& label) {
    const testsupport::RunOutcome one = in_process::extract(archive, 1);
    const testsupport::RunOutcome eight = in_process::extract(archive, 8);
    EXPECT_TRUE(one.exit_status == 0 || one.exit_status == 1 || one.exit_status == -1)
        << label << ": status " << one.exit_status;
    EXPECT_EQ(eight.exit_status, one.exit_status) << label;
    EXPECT_EQ(eight.standard_error, one.standard_error) << label;
    EXPECT_EQ(eight.work, one.work) << label;
    for (const auto& [path, bytes] : one.outside) ADD_FAILURE() << label << ": wrote " << path;
    for (const auto& [path, bytes] : eight.outside) ADD_FAILURE() << label << ": wrote " << path << " with eight workers";
    for (const auto& [path, bytes] : one.work) {
        if (bytes == "<dir>") continue;
        bool known = archive.find(bytes) != std::string::npos;
        for (const std::string& c : contents) known = known || bytes == c;
        EXPECT_TRUE(known) << label << ": " << path << " holds bytes from nowhere";
    }
}

TEST(Mutation, EveryTruncation) {
    const std::string archive = valid_archive();
    check_run(archive, "whole archive");
    for (std::size_t length = 0; length < archive.size(); ++length)
        check_run(archive.substr(0, length), "truncated to " + std::to_string(length));
}

TEST(Mutation, EveryFlippedByte) {
    const std::string archive = valid_archive();
    for (std::size_t i = 0; i < archive.size(); ++i) {
        for (unsigned char mask : {0xFF, 0x01, 0x80}) {
            std::string damaged = archive;
            damaged[i] = static_cast<char>(damaged[i] ^ mask);
            check_run(damaged, "byte " + std::to_string(i) + " ^ " + std::to_string(mask));
        }
    }
}

}  // namespace
