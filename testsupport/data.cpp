// data.cpp - generated file contents for tests.
#include "data.h"

namespace testsupport {

std::string text(std::size_t n, const std::string& seed) {
    std::string s;
    // The numbers run 0, 919, 838 and so on; 7919 shares no factor with 1000, so they repeat only
    // after 1000 lines.
    for (std::size_t i = 0; s.size() < n; ++i) s += seed + " " + std::to_string(i * 7919 % 1000) + "\n";
    s.resize(n);
    return s;
}

std::string noise(std::size_t n, unsigned seed) {
    std::string s;
    std::uint32_t state = seed;
    while (s.size() < n) {
        state = state * 1103515245u + 12345u;
        // The top byte is taken because the low bits of a generator modulo 2^32 repeat after short
        // periods.
        s.push_back(static_cast<char>(state >> 24));
    }
    return s;
}

std::string log_lines(std::size_t n, unsigned seed) {
    std::string s;
    std::uint32_t state = seed;
    const auto next = [&] { return state = state * 1103515245u + 12345u; };
    while (s.size() < n) s += "event " + std::to_string(next() % 1000000) + " at " + std::to_string(next() >> 8) + "\n";
    s.resize(n);
    return s;
}

}  // namespace testsupport
