// compress_pool.cpp - the worker threads and the window of claimed pieces.
#include "compress_pool.h"

#include <algorithm>
#include <new>
#include <system_error>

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
    return level > 9 ? 64 << 20 : 4 << 20;
}

struct CompressPool::Claim {
    std::shared_ptr<Slot> slot;
    std::size_t file = 0;
    std::shared_ptr<OpenSource> source;
    std::uint64_t file_size = 0;  // as the walk found it
    std::uint64_t offset = 0;
    std::size_t length = 0;
    bool whole = true, first = true, last = true;
    int level = store_only;
};

CompressPool::CompressPool(const std::string& root, const std::vector<SourceFile>& files,
                           std::function<int(std::size_t)> level_of, unsigned threads)
    : root_(root), files_(files), level_of_(std::move(level_of)) {
    if (threads == 0) threads = std::max(1u, std::thread::hardware_concurrency());
    // Pieces of one large file keep every thread busy, so only the number of pieces limits
    // the threads worth starting.
    std::uint64_t pieces = 0;
    for (const SourceFile& file : files) pieces += file.size / piece_size + 1;
    threads = static_cast<unsigned>(std::min<std::uint64_t>(threads, std::max<std::uint64_t>(pieces, 1)));
    // Set before any thread starts: workers read it while threads_ is still growing.
    thread_count_ = threads;
    for (unsigned i = 0; i < threads; ++i) {
        try {
            threads_.emplace_back([this] { work(); });
        } catch (const std::system_error&) {
            break;  // the threads started so far do the work; with none, next() does
        } catch (const std::bad_alloc&) {
            break;
        }
    }
    std::lock_guard<std::mutex> lock(mutex_);
    thread_count_ = std::max<std::size_t>(threads_.size(), 1);
}

CompressPool::~CompressPool() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    work_.notify_all();
    for (std::thread& t : threads_) t.join();
}

bool CompressPool::may_claim() const {
    if (failed_ || (next_file_ == files_.size() && !open_)) return false;
    // Each claimed piece may hold a descriptor, hence the cap on their number too.
    return window_.empty() ||
           (in_flight_ + 2 * piece_size <= memory_budget && window_.size() < 4 * thread_count_);
}

bool CompressPool::claim(Claim& c) {
    c.slot = std::make_shared<Slot>();
    c.slot->piece = std::make_unique<PackedPiece>();
    if (!open_) {
        c.file = next_file_++;
        c.level = level_of_(c.file);
        c.file_size = files_[c.file].size;
        c.source = std::make_shared<OpenSource>();
        c.slot->piece->file = c.file;
        window_.push_back(c.slot);
        if (c.level == store_only || c.file_size <= whole_file_limit(c.level) || c.file_size > field_limit) {
            c.length = static_cast<std::size_t>(std::min<std::uint64_t>(c.file_size, field_limit));
            c.slot->weight = c.level == store_only ? 0 : 2 * c.length;
            in_flight_ += c.slot->weight;
            return true;
        }
        open_ = c.source;
        open_index_ = c.file;
        open_size_ = c.file_size;
        open_offset_ = 0;
    } else {
        c.file = open_index_;
        c.level = level_of_(c.file);
        c.source = open_;
        c.file_size = open_size_;
        c.slot->piece->file = c.file;
        window_.push_back(c.slot);
    }
    c.whole = false;
    c.offset = open_offset_;
    c.length = static_cast<std::size_t>(std::min<std::uint64_t>(piece_size, open_size_ - open_offset_));
    c.first = open_offset_ == 0;
    c.last = open_offset_ + c.length == open_size_;
    open_offset_ += c.length;
    if (c.last) open_.reset();
    c.slot->weight = primer_size + c.length + piece_bound(c.length);
    in_flight_ += c.slot->weight;
    return true;
}

void CompressPool::work() {
    for (;;) {
        Claim c;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            auto finished = [&] { return stopping_ || failed_ || (next_file_ == files_.size() && !open_); };
            work_.wait(lock, [&] { return finished() || may_claim(); });
            if (finished()) return;
            claim(c);
            if (may_claim()) work_.notify_one();
            // A whole file beyond the budget waits until it is the next to be written.
            if (in_flight_ > memory_budget && window_.front() != c.slot) {
                ++waiting_whole_;
                work_.wait(lock, [&] { return stopping_ || in_flight_ <= memory_budget || window_.front() == c.slot; });
                --waiting_whole_;
                if (stopping_) return;
            }
        }
        make(c);
    }
}

void CompressPool::make(Claim& c) {
    PackedPiece& piece = *c.slot->piece;
    try {
        process(c, piece);
    } catch (const std::bad_alloc&) {
        piece.failed = true;
        piece.failure.status = CreateStatus::out_of_memory;
        piece.failure.path = join(root_, files_[c.file].relative);
    }
    // Once ready, the piece belongs to the writer, which may free it at once.
    const bool failed = piece.failed;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        c.slot->ready = true;
        if (failed) failed_ = true;
    }
    ready_.notify_one();
    if (failed) work_.notify_all();
}

void CompressPool::open(Claim& c) {
    OpenSource& source = *c.source;
    source.file = platform::File(open_source(root_, files_[c.file], source.failure));
    if (!source.file.is_open()) return;
    const std::int64_t size = platform::file_size(source.file.get());
    if (size < 0) {
        source.failure.status = CreateStatus::file_unreadable;
        source.failure.error = platform::last_error();
    } else if (static_cast<std::uint64_t>(size) > field_limit) {
        source.failure.status = CreateStatus::file_too_large;
        source.failure.size = static_cast<std::uint64_t>(size);
    } else if (static_cast<std::uint64_t>(size) != c.file_size) {
        source.failure.status = CreateStatus::file_changed;
    }
}

void CompressPool::process(Claim& c, PackedPiece& piece) {
    piece.first = c.first;
    piece.last = c.last;
    piece.whole = c.whole;
    piece.source = c.source;
    piece.length = c.length;
    piece.file_size = c.file_size;
    std::call_once(c.source->once, [&] { open(c); });
    if (c.source->failure.status != CreateStatus::ok) {
        piece.failed = true;
        piece.failure = c.source->failure;
        return;
    }
    auto fail = [&](CreateStatus status, int error) {
        piece.failed = true;
        piece.failure.status = status;
        piece.failure.path = join(root_, files_[c.file].relative);
        piece.failure.error = error;
    };

    // Stored files are copied by the writer straight from the file.
    if (c.whole && (c.level == store_only || c.length < 2)) return;

    // ByteBuffer's large blocks go back to the system when freed, where the heap of each
    // thread would keep them.
    const std::size_t primer = c.whole ? 0 : static_cast<std::size_t>(std::min<std::uint64_t>(primer_size, c.offset));
    ByteBuffer input;
    unsigned char* read = input.reserve(primer + c.length);
    std::int64_t got = platform::read_at(c.source->file.get(), c.offset - primer, read, primer + c.length);
    if (got < 0) return fail(CreateStatus::file_unreadable, platform::last_error());
    if (static_cast<std::size_t>(got) != primer + c.length) return fail(CreateStatus::file_changed, 0);
    const unsigned char* in = read + primer;

    if (c.whole) {
        const Payload payload = piece.packer.pack(in, c.length, c.level);
        piece.compressed = payload.compressed;
        piece.size = payload.size;
        if (!piece.compressed) piece.bytes = std::move(input);
        return;
    }
    piece.size = compress_piece(in, c.length, primer, c.level, c.last, piece.bytes.reserve(piece_bound(c.length)));
    piece.adler = adler32_of(in, c.length);
}

std::unique_ptr<PackedPiece> CompressPool::next() {
    std::unique_lock<std::mutex> lock(mutex_);
    if (threads_.empty() && window_.empty() && !failed_ && (open_ || next_file_ < files_.size())) {
        // No thread could start: each piece is made here, when it is asked for.
        Claim c;
        claim(c);
        lock.unlock();
        make(c);
        lock.lock();
    }
    ready_.wait(lock, [&] {
        return (!window_.empty() && window_.front()->ready) ||
               (window_.empty() && (failed_ || (!open_ && next_file_ == files_.size())));
    });
    if (window_.empty()) return nullptr;
    std::shared_ptr<Slot> slot = window_.front();
    window_.pop_front();
    in_flight_ -= slot->weight;
    const bool wake_all = waiting_whole_ > 0;
    lock.unlock();
    if (wake_all) work_.notify_all();
    else work_.notify_one();
    return std::move(slot->piece);
}
