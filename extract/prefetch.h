// prefetch.h - compressed entries read and inflated ahead of the walk, on one worker thread.
//
// The worker takes the table's compressed entries whose payload lies inside the file, in
// table order, and loads each with its own EntryLoader. It writes nothing and reports nothing:
// the walk takes the loaded entries in the same order and does all writing and speaking. The
// entries held at once (loaded, or taken and not yet done) cost, in payload and output
// together, at most the costliest entry of the archive plus `budget`.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

#include "archive.h"
#include "entry.h"
#include "platform.h"

struct Prefetched {
    std::uint32_t index = 0;
    std::uint64_t cost = 0;  // payload_length plus the room inflation may use
    LoadStatus status = LoadStatus::ok;
    EntryOutput output;
    EntryLoader loader;  // owns the bytes of `output`
};

class Prefetcher {
public:
    static constexpr std::uint64_t budget = 8 << 20;

    // `table` holds `entry_count` records and must outlive the prefetcher. If the worker
    // cannot be started, running() is false from the start.
    Prefetcher(platform::FileHandle archive, std::uint64_t file_size, const unsigned char* table,
               std::uint32_t entry_count);
    ~Prefetcher();
    Prefetcher(const Prefetcher&) = delete;
    Prefetcher& operator=(const Prefetcher&) = delete;

    // Entry `index`, a compressed one with its payload inside the file, once loaded. Indexes
    // must rise from call to call; the loaded entries before `index` are dropped. nullptr
    // when the worker stopped before loading it: the caller then loads it itself.
    std::unique_ptr<Prefetched> take(std::uint32_t index);

    // The caller is done with an entry it took.
    void done(const Prefetched& entry);

    // Ends prefetching for good: the worker stops and every entry it loaded and nobody took
    // is dropped. Later entries are read only after whatever the caller writes next.
    void stop();

    bool running() const { return worker_.joinable(); }

private:
    void work(const unsigned char* table, std::uint32_t entry_count);

    platform::FileHandle archive_;
    std::uint64_t file_size_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<std::unique_ptr<Prefetched>> ready_;
    std::uint64_t held_ = 0;
    std::uint64_t limit_ = budget;
    bool stopping_ = false;
    bool finished_ = false;  // the worker has loaded all it will
    std::thread worker_;
};
