// inflate_choice_zlib.cpp - this build inflates with zlib (CMake option TOLVANE_INFLATE).
#include "entry.h"
#include "inflate.h"

bool inflate_payload(const unsigned char* source, std::size_t source_length,
                     unsigned char* destination, std::size_t* length) {
    return inflate_with_zlib(source, source_length, destination, length);
}
