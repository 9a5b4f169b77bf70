// made_up_window.cpp - the made-up windows and the resolution of the bytes that copy them.
#include "made_up_window.h"

#include <cstdint>
#include <cstring>

namespace parallel {

namespace {

struct MadeUpWindows {
    unsigned char window[2][window_size];
    MadeUpWindows() {
        for (std::size_t j = 0; j < window_size; ++j) {
            window[0][j] = static_cast<unsigned char>(j & 255);
            window[1][j] = static_cast<unsigned char>((j & 255) + (j >> 8) + 1);
        }
    }
};

// The window byte that a byte coming out as `first` and `second` copies.
bool copied_from(unsigned char first, unsigned char second, std::size_t& index) {
    const unsigned high = static_cast<unsigned>(second - first - 1) & 255;
    if (high >= window_size / 256) return false;
    index = high << 8 | first;
    return true;
}

}  // namespace

const unsigned char* made_up_window(unsigned pass) {
    static const MadeUpWindows windows;
    return windows.window[pass];
}

bool resolve(const unsigned char* first, const unsigned char* second, std::size_t length,
             const unsigned char* window, std::size_t known, unsigned char* out) {
    const std::size_t before = window_size - known;  // made-up bytes with nothing true behind them
    for (std::size_t i = 0; i < length; ++i) {
        const std::size_t same_from = i;
        // Most bytes owe nothing to the window: pass over them eight at a time.
        for (std::uint64_t a, b; i + 8 <= length; i += 8) {
            std::memcpy(&a, first + i, 8);
            std::memcpy(&b, second + i, 8);
            if (a != b) break;
        }
        while (i < length && first[i] == second[i]) ++i;
        if (out != first) std::memcpy(out + same_from, first + same_from, i - same_from);
        if (i == length) break;
        std::size_t index;
        if (!copied_from(first[i], second[i], index) || index < before) return false;
        out[i] = window[index];
    }
    return true;
}

}  // namespace parallel
