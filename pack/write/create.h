// create.h - packing every regular file under a directory into a new archive.
//
// The archive is written to a temporary file beside its final path and renamed into place
// only once it is complete.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "archive_writer.h"
#include "deflate.h"
#include "entry.h"
#include "platform.h"
#include "source_tree.h"
#include "task_pool.h"

struct CreateOptions {
    std::string output;
    std::string directory;
    int level = default_level;  // 0 (stored) to highest_level()
    unsigned threads = 0;  // compressing files at once; 0 for one per processor
    char16_t separator = u'\\';
    std::vector<std::string> exclude;  // patterns (pattern.h) of files and directories left out
    std::vector<std::string> store;    // patterns of files stored without a compression attempt
    bool replace = false;  // an archive already at `output` is replaced rather than refused
};

// Sets result's status from a status of the archive writer, naming `output` when writing
// failed. True for WriteStatus::ok. Take `error` only once the status is known.
bool note_write(WriteStatus status, int error, const std::string& output, CreateResult& result);

// Bytes of the files read and written into the archive so far, of all there are.
struct CreateProgress {
    std::uint64_t bytes_done = 0;
    std::uint64_t bytes_total = 0;
};

// Files to pack, with their names, under the options of a create (directory, level, store
// patterns, threads; the output is the path named in failures).
struct FileBatch {
    const CreateOptions& options;
    const std::vector<SourceFile>& files;
    const std::vector<EntryName>& names;
    // By index: files that must come out compressed however little they shrink. Empty: none.
    std::vector<bool> keep_compressed = {};
    // The threads to compress on, shared with the run's other work; null: options.threads
    // of the batch's own.
    TaskPool* threads = nullptr;
};

// Compresses the files on a pool of threads and adds them to `writer` in their order. False,
// with result's status set, at the first failure. Throws std::bad_alloc.
bool write_files(const FileBatch& batch, ArchiveWriter& writer, CreateResult& result,
                 const std::function<void(const CreateProgress&)>& progress = {});

CreateResult create_archive(const CreateOptions& options,
                            const std::function<void(const CreateProgress&)>& progress = {});
