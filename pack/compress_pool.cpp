// compress_pool.cpp - the worker threads and the window of claimed pieces.
#include "compress_pool.h"

#include <algorithm>
#include <new>

#include "archive_writer.h"
#include "deflate.h"

namespace {

// Input and output of the pieces claimed and not yet written stay below this, but for one
// whole file larger than it, which waits until it is the next to be written.
constexpr std::size_t memory_budget = 128 << 20;
constexpr std::size_t primer_size = 32 << 10;

}  // namespace

std::uint64_t whole_file_limit(int level) {
    // The highest levels gain most from seeing a file whole, and only whole files reach
    // libdeflate's levels above 9.
    return level > 9 ? 64 << 20 : 32 << 20;
}

struct CompressPool::Claim {
    std::shared_ptr<Slot> slot;
    std::size_t file = 0;
    std::shared_ptr<platform::File> source;
    std::uint64_t file_size = 0;
    std::uint64_t offset = 0;
    std::size_t length = 0;
    bool whole = true, first = true, last = true;
    int level = store_only;
};

CompressPool::CompressPool(const std::string& root, const std::vector<SourceFile>& files,
                           std::function<int(std::size_t)> level_of, unsigned threads)
    : root_(root), files_(files), level_of_(std::move(level_of)) {
    if (threads == 0) threads = std::max(1u, std::thread::hardware_concurrency());
    threads = static_cast<unsigned>(std::min<std::size_t>(threads, std::max<std::size_t>(files.size(), 1)));
    for (unsigned i = 0; i < threads; ++i) threads_.emplace_back([this] { work(); });
}

CompressPool::~CompressPool() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    work_.notify_all();
    for (std::thread& t : threads_) t.join();
}

bool CompressPool::claim(Claim& c) {
    if (!open_ || open_offset_ >= open_size_) {
        open_.reset();
        if (next_file_ == files_.size()) return false;
        c.file = next_file_++;
        c.level = level_of_(c.file);
        auto slot = std::make_shared<Slot>();
        slot->piece = std::make_unique<PackedPiece>();
        PackedPiece& piece = *slot->piece;
        piece.file = c.file;
        c.slot = slot;
        window_.push_back(slot);
        platform::FileHandle handle = open_source(root_, files_[c.file], piece.failure);
        std::int64_t size = handle == platform::invalid_file ? -1 : platform::file_size(handle);
        if (handle != platform::invalid_file && size < 0) {
            piece.failure.status = CreateStatus::file_unreadable;
            piece.failure.error = platform::last_error();
        } else if (size > static_cast<std::int64_t>(field_limit)) {
            piece.failure.status = CreateStatus::file_too_large;
            piece.failure.size = static_cast<std::uint64_t>(size);
        }
        if (piece.failure.status != CreateStatus::ok) {
            if (handle != platform::invalid_file) platform::close_file(handle);
            piece.failed = true;
            slot->ready = true;
            failed_ = true;
            return true;
        }
        c.source = std::make_shared<platform::File>(handle);
        c.file_size = static_cast<std::uint64_t>(size);
        if (c.level == store_only || c.file_size <= whole_file_limit(c.level)) {
            c.length = static_cast<std::size_t>(c.file_size);
            slot->weight = c.level == store_only ? 0 : 2 * c.length;
            in_flight_ += slot->weight;
            return true;
        }
        open_ = c.source;
        open_index_ = c.file;
        open_size_ = c.file_size;
        open_offset_ = 0;
    } else {
        auto slot = std::make_shared<Slot>();
        slot->piece = std::make_unique<PackedPiece>();
        slot->piece->file = open_index_;
        c.slot = slot;
        window_.push_back(slot);
        c.file = open_index_;
        c.level = level_of_(c.file);
        c.source = open_;
        c.file_size = open_size_;
    }
    c.whole = false;
    c.offset = open_offset_;
    c.length = static_cast<std::size_t>(std::min<std::uint64_t>(piece_size, open_size_ - open_offset_));
    c.first = open_offset_ == 0;
    c.last = open_offset_ + c.length == open_size_;
    open_offset_ += c.length;
    c.slot->weight = primer_size + c.length + piece_bound(c.length);
    in_flight_ += c.slot->weight;
    return true;
}

void CompressPool::work() {
    for (;;) {
        Claim c;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            work_.wait(lock, [&] {
                // Each claimed piece may hold a descriptor, hence the cap on their number too.
                return stopping_ || (!failed_ && (window_.empty() || (in_flight_ + 2 * piece_size <= memory_budget &&
                                                                       window_.size() < 4 * threads_.size())));
            });
            if (stopping_ || !claim(c)) return;
            if (c.slot->ready) {  // failed to open: nothing to do
                ready_.notify_all();
                continue;
            }
            // A whole file beyond the budget waits until it is the next to be written.
            work_.wait(lock, [&] { return stopping_ || in_flight_ <= memory_budget || window_.front() == c.slot; });
            if (stopping_) return;
        }
        PackedPiece& piece = *c.slot->piece;
        try {
            process(c, piece);
        } catch (const std::bad_alloc&) {
            piece.failed = true;
            piece.failure.status = CreateStatus::out_of_memory;
            piece.failure.path = join(root_, files_[c.file].relative);
        }
        {
            std::lock_guard<std::mutex> lock(mutex_);
            c.slot->ready = true;
            if (piece.failed) failed_ = true;
        }
        ready_.notify_all();
    }
}

void CompressPool::process(Claim& c, PackedPiece& piece) {
    piece.file_size = c.file_size;
    piece.first = c.first;
    piece.last = c.last;
    piece.whole = c.whole;
    piece.source = c.source;
    piece.length = c.length;
    const std::string path = join(root_, files_[c.file].relative);
    auto fail = [&](CreateStatus status, int error) {
        piece.failed = true;
        piece.failure.status = status;
        piece.failure.path = path;
        piece.failure.error = error;
    };

    // Stored files are copied by the writer straight from the file.
    if (c.whole && (c.level == store_only || c.length < 2)) return;

    const std::size_t primer = c.whole ? 0 : static_cast<std::size_t>(std::min<std::uint64_t>(primer_size, c.offset));
    std::vector<unsigned char> input(primer + c.length);
    std::int64_t got = platform::read_at(c.source->get(), c.offset - primer, input.data(), input.size());
    if (got < 0) return fail(CreateStatus::file_unreadable, platform::last_error());
    if (static_cast<std::size_t>(got) != input.size()) return fail(CreateStatus::file_changed, 0);
    const unsigned char* in = input.data() + primer;

    if (c.whole) {
        // Kept only when smaller, so a compressed entry's two sizes always differ.
        piece.bytes.resize(std::max(whole_bound(c.length), c.length));
        std::size_t n = compress_whole(in, c.length, c.level, piece.bytes.data(), c.length - 1);
        if (n == 0) {
            piece.bytes = std::move(input);
        } else {
            piece.bytes.resize(n);
            piece.compressed = true;
        }
        return;
    }
    piece.bytes.resize(piece_bound(c.length));
    piece.bytes.resize(compress_piece(in, c.length, primer, c.level, c.last, piece.bytes.data()));
    piece.adler = adler32_of(in, c.length);
}

std::unique_ptr<PackedPiece> CompressPool::next() {
    std::unique_lock<std::mutex> lock(mutex_);
    ready_.wait(lock, [&] {
        return (!window_.empty() && window_.front()->ready) ||
               (window_.empty() && (failed_ || (!open_ && next_file_ == files_.size())));
    });
    if (window_.empty()) return nullptr;
    std::shared_ptr<Slot> slot = window_.front();
    window_.pop_front();
    in_flight_ -= slot->weight;
    lock.unlock();
    work_.notify_all();
    return std::move(slot->piece);
}
