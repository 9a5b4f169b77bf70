// inflate_choice_libdeflate.cpp - this build inflates with libdeflate (CMake option TOLVANE_INFLATE).
#include "entry.h"
#include "inflate.h"

bool inflate_payload(const unsigned char* source, std::size_t source_length,
                     unsigned char* destination, std::size_t* length) {
    return inflate_with_libdeflate(source, source_length, destination, length);
}
