// sample.h - the entries of the bundled sample archive, examples/sample.pak.
#pragma once

#include <string>
#include <vector>

#include "pak_writer.h"

namespace testsupport {

struct SampleFile {
    std::string name;      // UTF-8, with the separators the archive stores
    std::string contents;
    bool compressed;
};

std::vector<SampleFile> sample_files();
std::string sample_archive();

}  // namespace testsupport
