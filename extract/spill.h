// spill.h - the bytes of an entry whose output already exists, made before the entry's turn:
// the output keeps what it holds until then, and at the turn only the copy into it waits.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "archive.h"
#include "entry.h"
#include "platform.h"

// The memory that spills may hold at once. Taken and given back on one thread only.
class SpillBudget {
public:
    explicit SpillBudget(std::size_t bytes) : left_(bytes) {}
    bool take(std::size_t bytes) {
        if (bytes > left_) return false;
        left_ -= bytes;
        return true;
    }
    void give_back(std::size_t bytes) { left_ += bytes; }
    std::size_t left() const { return left_; }

private:
    std::size_t left_;
};

// Made on the thread that decides, filled on a worker, copied and dropped on the deciding
// thread again once the worker is done with it.
class Spill : private OutputSink {
public:
    // Spills of entries up to this many bytes are held in memory while the budget lasts.
    static constexpr std::size_t memory_limit = 2 << 20;

    // The most bytes writing `record` can produce: inflated, or its payload as stored.
    static std::uint64_t most_bytes(const EntryRecord& record);

    // A spill for `record`, whose output is `native` below `output`: in memory when its
    // most_bytes fit memory_limit and `budget`, which has them back when the spill goes;
    // otherwise in a temporary file beside the output. `output` and `budget` must outlive it.
    Spill(const EntryRecord& record, SpillBudget& budget, const platform::OutputDirectory& output,
          const std::string& native);
    ~Spill() override;
    Spill(const Spill&) = delete;
    Spill& operator=(const Spill&) = delete;

    bool in_memory() const { return reserved_ > 0; }

    // Writes the entry's bytes into the spill as `writer` writes them into an output. False
    // when the spill could not be had or could not take them all (no memory, no temporary
    // file, no room on the disk, a read failure, cancelled): the entry is then written at
    // its turn as though it had no spill. Never throws.
    bool fill(EntryWriter& writer, platform::FileHandle archive, const EntryRecord& record,
              const std::atomic<bool>* cancelled);
    // After a fill that succeeded: what writing the entry gives.
    const OutputResult& result() const { return result_; }

    // After a fill that succeeded: the bytes it holds.
    std::uint64_t size() const { return size_; }

    // Appends what fill made to `out` at its position. False on failure; last_error() tells
    // why.
    bool copy_into(platform::FileHandle out);

private:
    bool write(const unsigned char* data, std::size_t size) override;
    platform::CopyStatus copy_from(platform::FileHandle source, std::uint64_t offset, std::uint64_t size) override;
    bool empty() override;

    SpillBudget& budget_;
    const platform::OutputDirectory& output_;
    const std::string native_;
    std::size_t reserved_ = 0;  // taken from the budget: the capacity of `memory_`
    std::unique_ptr<unsigned char[]> memory_;
    std::uint64_t size_ = 0;  // bytes in `memory_`, or in `file_` once it is filled
    platform::File file_;
    OutputResult result_;
};
