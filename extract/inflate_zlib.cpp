// inflate_zlib.cpp - inflation by zlib's uncompress, which defines what every build accepts.
#include "inflate.h"

#include <zlib.h>

bool inflate_with_zlib(const unsigned char* source, std::size_t source_length,
                       unsigned char* destination, std::size_t* length) {
    uLongf produced = static_cast<uLongf>(*length);
    int result = uncompress(destination, &produced, source, static_cast<uLong>(source_length));
    if (result != Z_OK) return false;
    *length = produced;
    return true;
}
