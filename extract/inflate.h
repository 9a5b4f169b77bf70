// inflate.h - the inflaters a build can choose from; entry.h's inflate_payload is the chosen one.
//
// Each has the contract of inflate_payload: the result zlib's uncompress gives, on every input.
#pragma once

#include <cstddef>

bool inflate_with_zlib(const unsigned char* source, std::size_t source_length,
                       unsigned char* destination, std::size_t* length);

// Only in builds that have libdeflate.
bool inflate_with_libdeflate(const unsigned char* source, std::size_t source_length,
                             unsigned char* destination, std::size_t* length);
