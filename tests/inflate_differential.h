// inflate_differential.h - an inflater run beside inflate_payload, zlib's uncompress into one
// buffer, on the same input.
#pragma once

#include <cstring>
#include <string>
#include <vector>

#include "entry.h"

namespace inflate_differential {

using Inflater = bool (*)(const unsigned char*, std::size_t, unsigned char*, std::size_t*);

// "" when `inflater` gives what inflate_payload gives for `stream` into `room` bytes: the same
// success or failure and, on success, the same bytes. Else what differs.
inline std::string compare(Inflater inflater, const std::string& stream, std::size_t room) {
    const auto* source = reinterpret_cast<const unsigned char*>(stream.data());
    // Both buffers start with the same bytes, so a difference shows only what was produced.
    std::vector<unsigned char> expected(room + 1, 0xA5), actual(room + 1, 0xA5);
    std::size_t expected_length = room;
    bool expected_ok = inflate_payload(source, stream.size(), expected.data(), &expected_length);
    std::size_t actual_length = room;
    bool actual_ok = inflater(source, stream.size(), actual.data(), &actual_length);
    if (expected_ok != actual_ok)
        return std::string("inflate_payload ") + (expected_ok ? "succeeds" : "fails") + ", the inflater " +
               (actual_ok ? "succeeds" : "fails");
    if (!expected_ok) return "";
    if (expected_length != actual_length)
        return "inflate_payload gives " + std::to_string(expected_length) + " bytes, the inflater " +
               std::to_string(actual_length);
    if (std::memcmp(expected.data(), actual.data(), expected_length) != 0) return "the bytes differ";
    return "";
}

}  // namespace inflate_differential
