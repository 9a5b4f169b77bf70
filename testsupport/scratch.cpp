// scratch.cpp - the portable part of the test scaffolding: whole files in and out.
#include "scratch.h"

#include <fstream>
#include <sstream>
#include <stdexcept>

namespace testsupport {

// Moves whole files in and out in binary mode, so the bytes on disk match the string exactly, and
// turns CR LF into LF in text already read.
void write_file(const std::string& path, const std::string& contents) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(contents.data(), static_cast<std::streamsize>(contents.size()));
    if (!out) throw std::runtime_error("cannot write " + path);
}

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path);
    std::ostringstream s;
    // An empty file inserts nothing, and the result is "".
    s << in.rdbuf();
    return s.str();
}

// A CR not directly before LF is kept: "a\r\r\nb" becomes "a\r\nb".
std::string from_text_stream(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i)
        if (text[i] != '\r' || i + 1 == text.size() || text[i + 1] != '\n') out.push_back(text[i]);
    return out;
}

}  // namespace testsupport
