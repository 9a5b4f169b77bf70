// compress_pool.cpp - the worker threads and the window of claimed pieces.
#include "compress_pool.h"

#include <algorithm>
#include <new>
#include <thread>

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

CompressPool::CompressPool(const std::string& root, const std::vector<SourceFile>& files,
                           std::function<int(std::size_t)> level_of, TaskPool& pool)
    : root_(root), files_(files), level_of_(std::move(level_of)), tasks_(pool) {
    unsigned threads = static_cast<unsigned>(tasks_.most_threads());
    // Pieces of one large file keep every thread busy, so only the number of pieces limits
    // the threads worth starting.
    std::uint64_t pieces = 0;
    for (const SourceFile& file : files) pieces += file.size / piece_size + 1;
    threads = static_cast<unsigned>(std::min<std::uint64_t>(threads, std::max<std::uint64_t>(pieces, 1)));
    // Opening a file below the root takes a second descriptor for a moment, so each thread
    // needs two while it opens; one more is kept for whatever the caller opens meanwhile. At
    // the least, the caller works alone on one file at a time.
    const std::size_t spare = platform::spare_descriptors();
    threads = static_cast<unsigned>(std::min<std::size_t>(threads, spare > 3 ? (spare - 3) / 2 : 0));
    open_limit_ = spare > threads + 2 ? spare - threads - 2 : 1;
    {
        // Workers read it while the rest are still being handed over.
        std::lock_guard<std::mutex> lock(mutex_);
        thread_count_ = std::max(threads, 1u);
    }
    // A worker counts as working once it has begun; one the pool never begins is dropped
    // when the pool goes.
    for (unsigned i = 0; i < threads; ++i)
        if (!tasks_.submit([this] { work(); })) break;
}

CompressPool::~CompressPool() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    work_.notify_all();
    tasks_.take_back();
}

bool CompressPool::finished() const {
    return stopping_ || alone_ || failed_ || (next_file_ == files_.size() && !open_);
}

bool CompressPool::may_claim() const {
    if (failed_ || (next_file_ == files_.size() && !open_)) return false;
    // Each claimed piece may hold a descriptor, hence the caps on their number too.
    if (window_.size() + handed_out_ >= open_limit_) return false;
    return window_.empty() ||
           (in_flight_ + 2 * piece_size <= memory_budget && window_.size() < 4 * thread_count_);
}

// Everything that may throw comes before the pool's state changes, so that a claim without
// memory changes nothing.
bool CompressPool::claim(Claim& c) {
    c.slot = std::make_shared<Slot>();
    c.slot->piece = std::make_unique<PackedPiece>();
    const bool new_file = !open_;
    c.file = new_file ? next_file_ : open_index_;
    c.level = level_of_(c.file);
    c.source = new_file ? std::make_shared<OpenSource>() : open_;
    c.slot->piece->file = c.file;
    window_.push_back(c.slot);
    if (new_file) {
        ++next_file_;
        c.file_size = files_[c.file].size;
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
        c.file_size = open_size_;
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
    {
        std::lock_guard<std::mutex> lock(mutex_);
        ++working_;
    }
    for (;;) {
        Claim c;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            work_.wait(lock, [&] { return finished() || may_claim(); });
            if (finished()) return stop_working();
            try {
                claim(c);
            } catch (const std::bad_alloc&) {
                // Without memory for a claim this thread stops; the others, or next(), go on.
                return stop_working();
            }
            if (may_claim()) work_.notify_one();
            // A whole file beyond the budget waits until it is the next to be written.
            if (in_flight_ > memory_budget && window_.front() != c.slot) {
                ++waiting_whole_;
                work_.wait(lock, [&] {
                    return stopping_ || alone_ || in_flight_ <= memory_budget || window_.front() == c.slot;
                });
                --waiting_whole_;
                if (stopping_) return stop_working();
            }
        }
        run(c);
    }
}

void CompressPool::run(Claim& c) {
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
        if (failed && piece.failure.status == CreateStatus::out_of_memory && !alone_ && working_ > 0) {
            c.slot->again_alone = true;
            c.slot->claim = c;
            c.slot->claim.slot.reset();
        }
        c.slot->ready = true;
        if (failed) failed_ = true;
    }
    ready_.notify_one();
    if (failed) work_.notify_all();
}

void CompressPool::open(Claim& c) {
    OpenSource& source = *c.source;
    source.failure = CreateResult{};  // what an attempt that ran out of memory left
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
    {
        std::lock_guard<std::mutex> lock(c.source->mutex);
        if (!c.source->tried) {
            open(c);
            c.source->tried = true;
        }
    }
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

// Under the lock, as a worker returns for good.
void CompressPool::stop_working() {
    --working_;
    ready_.notify_all();
}

// The front piece ran out of memory while other threads worked: they stop, and their memory
// goes with them; the caller does the piece again, and every later one, alone. Only a piece
// that fails alone fails the run.
void CompressPool::again_alone(std::unique_lock<std::mutex>& lock) {
    alone_ = true;
    work_.notify_all();
    ready_.wait(lock, [&] { return working_ == 0; });
    lock.unlock();
    tasks_.take_back();
    lock.lock();
    std::shared_ptr<Slot> slot = window_.front();
    Claim c = slot->claim;
    c.slot = slot;
    slot->claim = Claim{};
    slot->again_alone = false;
    slot->ready = false;
    *slot->piece = PackedPiece{};
    slot->piece->file = c.file;
    // Claims stopped at the failure; whatever else failed meanwhile is still in its piece.
    failed_ = false;
    for (const std::shared_ptr<Slot>& other : window_)
        if (other->ready && other->piece->failed) failed_ = true;
    lock.unlock();
    run(c);
    lock.lock();
}

std::unique_ptr<PackedPiece> CompressPool::next() {
    std::unique_lock<std::mutex> lock(mutex_);
    handed_out_ = false;  // the caller has let go of the last piece
    if (working_ > 0) work_.notify_one();
    for (;;) {
        if (!window_.empty() && window_.front()->ready && window_.front()->again_alone) {
            again_alone(lock);
            continue;
        }
        if (!window_.empty() && window_.front()->ready) break;
        if (window_.empty() && (failed_ || (!open_ && next_file_ == files_.size()))) return nullptr;
        if (working_ == 0 && window_.empty()) {
            // No thread is working (none could be started, none is free yet, or none had
            // memory to go on): the caller does the next piece itself.
            Claim c;
            claim(c);
            lock.unlock();
            run(c);
            lock.lock();
            continue;
        }
        ready_.wait(lock);
    }
    std::shared_ptr<Slot> slot = window_.front();
    window_.pop_front();
    in_flight_ -= slot->weight;
    handed_out_ = true;
    const bool wake_all = waiting_whole_ > 0;
    lock.unlock();
    if (wake_all) work_.notify_all();
    else work_.notify_one();
    return std::move(slot->piece);
}
