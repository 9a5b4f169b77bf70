// fuzz_check.h - what the fuzz targets share: a failed property aborts, so libFuzzer and the
// replay driver both report it as a crash with the input that caused it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace fuzz {

[[noreturn]] inline void fail(const std::string& what) {
    std::fprintf(stderr, "fuzz property failed: %s\n", what.c_str());
    std::abort();
}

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

// True when some zlib stream starting inside `input` inflates to exactly `expected`.
bool inflated_from_somewhere(const std::string& input, const std::string& expected);

}  // namespace fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);
