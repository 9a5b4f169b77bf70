// made_up_window.h - the two made-up windows a later part of a stream is inflated with, and
// the true bytes worked out from what comes out of the two inflations.
//
// Window byte j is low(j) in the first made-up window and low(j) + high(j) + 1 in the second:
// the two differ at every j, and together they name it. A byte that comes out the same both
// times owes nothing to the window; one that differs names the window byte it copies.
#pragma once

#include <cstddef>

#include "parallel_decoder.h"

namespace parallel {

// The made-up window of pass 0 or 1: window_size bytes.
const unsigned char* made_up_window(unsigned pass);

// Writes to `out` the true bytes of `length` bytes that came out as `first` and `second`, with
// `window` (window_size bytes) the true window before them, of which only the last `known` bytes
// are true. `out` may be `first`. False when a byte names no window byte, or one of the bytes
// that are not known: the one-thread inflation would not give these bytes from here.
bool resolve(const unsigned char* first, const unsigned char* second, std::size_t length,
             const unsigned char* window, std::size_t known, unsigned char* out);

}  // namespace parallel
