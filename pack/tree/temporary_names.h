// temporary_names.h - the names of the temporary files an archive is written to, which a walk
// of the tree leaves out.
#pragma once

#include <string>

// The `attempt`-th name tried for a temporary file of `archive`: ARCHIVE.tmpN beside it.
std::string temporary_name(const std::string& archive, int attempt);

// True when `path` names a temporary file made for `archive`, however either path is spelt:
// ARCHIVE.tmpN in the archive's own directory.
bool is_temporary_of(const std::string& path, const std::string& archive);
