// prefetch.cpp - the worker that loads compressed entries ahead of the walk.
#include "prefetch.h"

#include <algorithm>
#include <new>
#include <system_error>

namespace {

// Bytes loading the entry holds: its payload and the room inflation may use. Zero for entries
// the worker leaves to the walk.
std::uint64_t cost(const EntryRecord& record, std::uint64_t file_size) {
    if (!is_compressed(record) || !payload_inside(record, file_size)) return 0;
    const std::uint32_t length = payload_length(record);
    // The smaller figure keeps a record with a huge unpacked_size from being charged more than
    // inflate_bound gives for its payload. A payload of 1000 with an unpacked_size of 5000, below
    // the bound, costs 6000.
    return length + std::min<std::uint64_t>(record.unpacked_size, inflate_bound(length));
}

}  // namespace

Prefetcher::Prefetcher(platform::FileHandle archive, std::uint64_t file_size, const unsigned char* table,
                       std::uint32_t entry_count)
    : archive_(archive), file_size_(file_size) {
    const unsigned char* cursor = table;
    std::uint64_t costliest = 0;
    for (std::uint32_t index = 0; index < entry_count; ++index) {
        EntryRecord record = decode_record(cursor);
        cursor += record_size(record);
        costliest = std::max(costliest, cost(record, file_size));
    }
    // Room for the costliest entry means that the worker's wait can be met for each entry once
    // nothing is held. A costliest entry of 20 MiB gives a limit of 28 MiB.
    limit_ = costliest + budget;
    try {
        worker_ = std::thread([this, table, entry_count] { work(table, entry_count); });
    } catch (const std::system_error&) {
        // No thread: every entry is loaded by the caller.
    }
}

Prefetcher::~Prefetcher() { stop(); }

void Prefetcher::work(const unsigned char* table, std::uint32_t entry_count) {
    const unsigned char* cursor = table;
    for (std::uint32_t index = 0; index < entry_count; ++index) {
        EntryRecord record = decode_record(cursor);
        cursor += record_size(record);
        const std::uint64_t entry_cost = cost(record, file_size_);
        if (entry_cost == 0) continue;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            changed_.wait(lock, [&] { return stopping_ || held_ + entry_cost <= limit_; });
            if (stopping_) break;
            // Charged before loading, so the bytes count before they are allocated. The load
            // itself runs without the lock, leaving take and done free to go on meanwhile.
            held_ += entry_cost;
        }
        std::unique_ptr<Prefetched> entry;
        try {
            entry.reset(new Prefetched);
            entry->index = index;
            entry->cost = entry_cost;
            entry->status = entry->loader.load(archive_, file_size_, record, entry->output);
        } catch (const std::bad_alloc&) {
            // The caller loads this entry and the rest itself, and meets the shortage there.
            std::lock_guard<std::mutex> lock(mutex_);
            held_ -= entry_cost;
            break;
        }
        std::lock_guard<std::mutex> lock(mutex_);
        try {
            ready_.push_back(std::move(entry));
        } catch (const std::bad_alloc&) {
            held_ -= entry_cost;
            break;
        }
        changed_.notify_all();
    }
    std::lock_guard<std::mutex> lock(mutex_);
    // Set on every way out of the loop, so that a take waiting for an entry that will not come
    // returns nullptr.
    finished_ = true;
    changed_.notify_all();
}

std::unique_ptr<Prefetched> Prefetcher::take(std::uint32_t index) {
    if (!running()) return nullptr;
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        while (!ready_.empty() && ready_.front()->index < index) {
            held_ -= ready_.front()->cost;
            ready_.pop_front();
            changed_.notify_all();
        }
        if (!ready_.empty()) {
            // The queue rises in index, so a later front means the worker has passed this one by.
            // With 3, 5 and 8 loaded, asking for 6 drops 3 and 5 and gives nullptr, leaving 8.
            if (ready_.front()->index != index) return nullptr;
            std::unique_ptr<Prefetched> entry = std::move(ready_.front());
            ready_.pop_front();
            // Its cost stays in held_ until done is called for it.
            return entry;
        }
        if (finished_) return nullptr;
        changed_.wait(lock);
    }
}

void Prefetcher::done(const Prefetched& entry) {
    std::lock_guard<std::mutex> lock(mutex_);
    held_ -= entry.cost;
    changed_.notify_all();
}

void Prefetcher::stop() {
    if (!running()) return;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
        changed_.notify_all();
    }
    // A load under way is finished first. Once joined, running() is false and ready_ needs no
    // lock, as the worker is gone.
    worker_.join();
    ready_.clear();
}
