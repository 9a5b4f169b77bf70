// foreign_files.h - the smallest files of other archive formats, for telling them apart from
// archives of this one.
#pragma once

#include <string>

namespace testsupport {

// A zip holding one stored file, with an archive comment.
std::string tiny_zip(const std::string& name, const std::string& contents, const std::string& comment = "");

// A ustar archive holding one file, ending in two empty blocks.
std::string tiny_tar(const std::string& name, const std::string& contents);

// A gzip member of `contents`.
std::string gzip_of(const std::string& contents);

}  // namespace testsupport
