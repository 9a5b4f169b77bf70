// bmp_fixture.h - what the codec's tests share beyond the BMP file builder of testsupport/.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "bmp_file.h"
#include "scratch.h"

namespace fixture {

inline const unsigned char* data(const std::string& s) {
    return reinterpret_cast<const unsigned char*>(s.data());
}

// The first `count` entries of the grey ramp, each (i, i, i, 0), or (0, i, i, i) reversed.
inline std::string grey_ramp(int count, bool reversed = false) {
    std::string out;
    for (int i = 0; i < count; ++i) {
        const char g = static_cast<char>(i);
        out += reversed ? std::string{'\0', g, g, g} : std::string{g, g, g, '\0'};
    }
    return out;
}

// Runs bmp_tool (bmp_tool.cpp) in `directory`. The failures of save_bitmap and load_bitmap
// end the process, so they are watched from outside it, in a process of its own.
inline testsupport::ProcessResult run_bmp_tool(const std::vector<std::string>& arguments,
                                               const std::string& directory) {
    std::vector<std::string> argv{TOLVANE_BMP_TOOL};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return testsupport::run_process(argv, directory);
}

}  // namespace fixture
