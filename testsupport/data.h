// data.h - contents for test files: text that compresses well, noise that does not.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace testsupport {

// `n` bytes of numbered lines, "seed 123\n", cut at `n`.
std::string text(std::size_t n, const std::string& seed = "line");

// `n` bytes from a linear congruential generator started at `seed`; the same on every platform.
std::string noise(std::size_t n, unsigned seed);

// `n` bytes of log lines with numbers from a generator started at `seed`: it compresses to
// about a third, into a stream of many dynamic blocks, like a real log.
std::string log_lines(std::size_t n, unsigned seed);

}  // namespace testsupport
