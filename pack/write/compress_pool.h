// compress_pool.h - reading and compressing the files of an archive on a pool of threads,
// handed back one piece at a time in the order they are to be written.
//
// A file up to a size limit is one piece, compressed whole; a larger file is cut into pieces
// of piece_size bytes that together make one zlib stream (deflate.h). Only pieces claimed
// and not yet handed back hold memory, and their input and output together stay within a
// budget, so memory does not grow with the size of the files.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "archive_writer.h"
#include "create.h"
#include "task_pool.h"

// A file the pool reads, opened by whichever piece of it comes first.
struct OpenSource {
    // Not a once_flag: an open that throws must leave the file to be opened again, and
    // call_once does not survive an exception here.
    std::mutex mutex;
    bool tried = false;
    platform::File file;
    CreateResult failure;  // its status is ok when the file opened as planned
};

struct PackedPiece {
    std::size_t file = 0;            // index into the pool's files
    std::uint64_t file_size = 0;     // as opened
    bool first = true, last = true;  // whole files are both
    bool whole = true;
    // Bytes to write. For a whole file: the zlib stream when `compressed`, else the contents.
    // For a piece of a large file: its deflate data (deflate.h).
    ByteBuffer bytes;
    std::size_t size = 0;
    bool compressed = false;
    PayloadPacker packer;  // whole files: holds the stream
    std::uint32_t adler = 1;  // pieces: the Adler-32 of the piece's input
    std::uint64_t length = 0;  // pieces: the piece's input length
    std::shared_ptr<OpenSource> source;  // open while pieces of the file remain
    bool failed = false;
    CreateResult failure;  // status, path, error, size, skip_reason of the failure
};

class CompressPool {
public:
    static constexpr std::size_t piece_size = 4 << 20;

    // `level_of(i)` is the level for files[i] (store_only for none). Threads of `threads`
    // that cannot be started or are busy with other work are done without, down to none,
    // when next() does the work itself; the files open at once stay within what the process
    // may open.
    CompressPool(const std::string& root, const std::vector<SourceFile>& files,
                 std::function<int(std::size_t)> level_of, TaskPool& threads);
    ~CompressPool();
    CompressPool(const CompressPool&) = delete;
    CompressPool& operator=(const CompressPool&) = delete;

    // The next piece in write order, once it is ready; nullptr after the last. A piece that
    // failed is handed back like any other; the caller stops there.
    std::unique_ptr<PackedPiece> next();

private:
    struct Slot;
    struct Claim {
        std::shared_ptr<Slot> slot;
        std::size_t file = 0;
        std::shared_ptr<OpenSource> source;
        std::uint64_t file_size = 0;  // as the walk found it
        std::uint64_t offset = 0;
        std::size_t length = 0;
        bool whole = true, first = true, last = true;
        int level = store_only;
    };
    struct Slot {
        std::unique_ptr<PackedPiece> piece;
        bool ready = false;
        std::size_t weight = 0;  // bytes of memory it may hold
        // A piece that ran out of memory while other threads worked is done again by the
        // caller alone, from this claim (its slot left empty).
        bool again_alone = false;
        Claim claim;
    };

    void work();
    bool claim(Claim& claim);  // under the lock
    bool may_claim() const;    // under the lock
    bool finished() const;     // under the lock
    void run(Claim& claim);    // processes a claimed piece and hands it to next()
    void stop_working();       // under the lock
    void again_alone(std::unique_lock<std::mutex>& lock);
    void process(Claim& claim, PackedPiece& piece);
    void open(Claim& claim);

    const std::string& root_;
    const std::vector<SourceFile>& files_;
    std::function<int(std::size_t)> level_of_;

    std::mutex mutex_;
    std::condition_variable work_;
    std::condition_variable ready_;
    std::deque<std::shared_ptr<Slot>> window_;  // claimed, in write order
    std::size_t in_flight_ = 0;                 // sum of the window's weights
    std::size_t next_file_ = 0;
    // The file being cut into pieces, and where its next piece starts.
    std::shared_ptr<OpenSource> open_;
    std::size_t open_index_ = 0;
    std::uint64_t open_size_ = 0;
    std::uint64_t open_offset_ = 0;
    std::size_t waiting_whole_ = 0;  // whole files waiting for the budget
    bool stopping_ = false;
    bool failed_ = false;  // no claims after a failure
    bool handed_out_ = false;  // the caller is writing a piece, whose file may be open
    bool alone_ = false;       // the threads are told to stop: the caller works alone
    std::size_t working_ = 0;  // workers begun that have not returned
    std::size_t thread_count_ = 0;
    std::size_t open_limit_ = 1;  // pieces claimed or being written at once, each maybe a file
    TaskPool::Tasks tasks_;
};

// The most bytes a file may have and still be compressed whole at `level`: larger ones go in
// pieces.
std::uint64_t whole_file_limit(int level);
