// fuzz_check.h - what the fuzz targets share: a failed property aborts, so libFuzzer and the
// replay driver both report it as a crash with the input that caused it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace fuzz {

// Writes "fuzz property failed: <what>" to the standard error the process started with, which
// -close_fd_mask=2 leaves open although it mutes the code under test, and aborts.
[[noreturn]] void fail(const std::string& what);

inline void require(bool holds, const char* what) {
    if (!holds) fail(what);
}

// Inflates the zlib stream at the start of `source` and compares what it yields with
// `expected`, without holding the output. True when the stream ends cleanly and produced
// exactly `expected`.
bool inflates_to(const unsigned char* source, std::size_t source_length,
                 const unsigned char* expected, std::size_t expected_length);

// True when the zlib stream at the start of `source` ends cleanly within `limit` bytes of output.
bool inflates_within(const unsigned char* source, std::size_t source_length, std::uint64_t limit);

// The stream an inflater target's input stands for: with the lowest bit of `mode` set, `data`
// deflated at level (mode >> 1) % 10 and, unless `flip` is 0, bit flip % 8 of its byte `flip`
// flipped; else `data` itself. Nothing when zlib cannot compress it.
std::optional<std::vector<unsigned char>> stream_from(unsigned mode, std::size_t flip, const std::uint8_t* data,
                                                      std::size_t size);

// True when some zlib stream starting inside `input` inflates to exactly `expected`.
bool inflated_from_somewhere(const std::string& input, const std::string& expected);

}  // namespace fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);
