// walk.h - the walk over the entry table: decide each entry in table order, have the pool
// write it, retire it in table order, telling its outcome.
#pragma once

#include "directory.h"
#include "driver.h"
#include "platform.h"

// Extracts every chosen entry of `directory` from `archive` below `output` with `jobs`
// workers. The status, and a failure that ended the walk, go into `result`.
void walk_archive(platform::FileHandle archive, const ArchiveDirectory& directory,
                  const platform::OutputDirectory& output, const ExtractOptions& options, unsigned jobs,
                  ExtractResult& result);
