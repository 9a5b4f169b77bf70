// fast_inflate_isal.cpp - ISA-L beside zlib: a block is inflated by ISA-L only where zlib's
// verdict on it is certain to be the same, by zlib itself everywhere else.
//
// Why every verdict is uncompress's. uncompress reads the two header bytes, then deflate blocks
// one after another, each from the bit where the last one ended, then the Adler-32 at the next
// byte boundary, and ignores what follows; it fails at the first thing it refuses. Between two
// blocks all it holds is that bit, the bytes made (of which a match reaches at most 32 KiB back,
// and never before the first) and the room left, so the verdict can be taken block by block:
// - the header bytes and the Adler-32 are checked by zlib's rules (zlib_header, trailer);
// - a block goes to ISA-L only when complete_dynamic_header finds in it a header that zlib's
//   rules accept with complete codes, and zlib itself, started raw on the same bits, reads the
//   header to the same bit without complaint (judge). Every codeword then names a literal, a
//   length symbol of 257-285 or a distance symbol of 0-29: the deflate format alone fixes the
//   block's bytes, and the only failure left inside it is a match reaching before the first
//   byte, which ISA-L refuses too (from the dictionary it is given, the true window). Of the
//   streams ISA-L alone takes and zlib refuses (incomplete codes, a window over 32 KiB in the
//   header; tools/inflate_differences lists them), none gets past these checks;
// - ISA-L is given the block as the last one, so that it stops at its end, and at most the room
//   left; its bytes count only when it reports the block finished with nothing held back
//   (isal_block); when it refuses or stops short, zlib inflates the block again and decides;
// - every other block, and every block ISA-L does not finish, zlib inflates itself: raw, primed
//   with the block's first bits, given the same window, stopped at the block's end
//   (zlib_block). Its verdict is the verdict; when it refuses, so does the stream.
// What rests on ISA-L is only that it inflates such blocks as the format says; the differential
// tests and fuzz target hold it to that against uncompress.
#include "fast_inflate.h"

#include <isa-l/igzip_lib.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <memory>

#include "deflate_header.h"
#include "zlib_inflate.h"

namespace fast_inflate {

bool accelerated() { return true; }

namespace {

constexpr std::size_t window = 32768;  // the farthest a match reaches back
constexpr std::uint64_t largest_call = std::numeric_limits<uInt>::max();

enum class Step { go_on, inflated, refused, read_failed, write_failed, cancelled };

// The bytes of one stream as the engine sees them: the input window holds the stream from the
// block at hand on, and the output window the bytes made, with the last 32 KiB made (or all of
// them) right before `out + fill`. Over memory there is nothing more to read and nothing to
// hand on, so refill and flush are never called there.
class Windows {
public:
    virtual ~Windows() = default;
    // Moves in[keep, in_size) to the front and reads behind it what fits. False when the
    // source fails.
    virtual bool refill(std::size_t) { return false; }
    // Hands out[0, fill) on and keeps the last 32 KiB made before `out`. False when the sink
    // refuses.
    virtual bool flush() { return false; }

    const unsigned char* in = nullptr;
    std::size_t in_size = 0;
    std::size_t in_capacity = 0;
    std::uint64_t in_left = 0;  // bytes of the stream not yet read into the window
    unsigned char* out = nullptr;
    std::size_t fill = 0;
    std::size_t capacity = 0;  // out[fill, capacity) may be written
    bool pieces = false;       // true: refill and flush work, the windows are pieces
};

class Engine {
public:
    explicit Engine(const Limits& limits) : isal_(new inflate_state()), limits_(limits) {
        z_.zalloc = zlib_inflate::allocate;
        z_.zfree = zlib_inflate::release;
        if (zlib_inflate::checked(inflateInit2(&z_, -15)) != Z_OK) throw std::bad_alloc();
    }
    ~Engine() { inflateEnd(&z_); }
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;

    // Inflates the zlib stream the windows give into at most `room` bytes: Step::inflated
    // when uncompress would succeed.
    Step run(Windows& io, std::uint64_t room, const std::atomic<bool>* cancelled);
    std::uint64_t produced() const { return produced_; }
    BlockCounts counts() const { return counts_; }

private:
    enum class Judgement { refused, agrees, differs };

    Step zlib_header();
    Step prepare();
    Step block(bool* last);
    Judgement judge(std::uint64_t header_end);
    bool isal_block(std::uint64_t header_end, bool* last);
    Step zlib_block(bool* last);
    Step trailer();

    void restart_zlib();
    bool give_zlib_window();
    bool refill(std::size_t keep);
    bool flush();
    void made(std::size_t count);
    void check_made();
    std::size_t history() const { return static_cast<std::size_t>(std::min<std::uint64_t>(produced_, window)); }
    bool stopped() const { return cancelled_ && cancelled_->load(std::memory_order_relaxed); }

    std::unique_ptr<inflate_state> isal_;
    const Limits limits_;
    z_stream z_{};
    bool z_live_ = false;        // z_ stands inside this stream, where the engine is
    bool z_has_window_ = false;  // ... and has the window it needs
    Windows* io_ = nullptr;
    const std::atomic<bool>* cancelled_ = nullptr;
    std::uint64_t bit_ = 0;           // where the next block starts, from the window's first byte
    std::uint64_t window_start_ = 0;  // the stream's bytes before the window
    std::uint64_t room_left_ = 0, produced_ = 0;
    std::uint32_t adler_ = 1;
    std::size_t checked_ = 0;  // out[0, checked_) is in adler_
    bool isal_next_ = true;
    BlockCounts counts_;
};

Step Engine::run(Windows& io, std::uint64_t room, const std::atomic<bool>* cancelled) {
    io_ = &io;
    cancelled_ = cancelled;
    window_start_ = 0;
    room_left_ = room;
    produced_ = 0;
    adler_ = 1;
    checked_ = io.fill;
    z_live_ = false;
    isal_next_ = room >= limits_.least_room;
    counts_ = BlockCounts();
    Step step = zlib_header();
    while (step == Step::go_on) {
        if (stopped()) return Step::cancelled;
        bool last = false;
        if ((step = prepare()) == Step::go_on && (step = block(&last)) == Step::go_on && last) step = trailer();
    }
    return step;
}

Step Engine::zlib_header() {
    if (io_->in_size < 2 && io_->in_left > 0 && !refill(0)) return Step::read_failed;
    if (io_->in_size < 2) return Step::refused;
    const unsigned method = io_->in[0], flags = io_->in[1];
    // zlib's rules: the check bits, deflate, a window of at most 32 KiB, no preset dictionary.
    if ((method << 8 | flags) % 31 != 0 || (method & 15) != 8 || (method >> 4) > 7 || (flags & 0x20) != 0)
        return Step::refused;
    bit_ = 16;
    return Step::go_on;
}

// Between blocks, a window of pieces is topped up to at least half of it ahead, so that a
// block of up to half a window fits it whole, in and out.
Step Engine::prepare() {
    if (!io_->pieces) return Step::go_on;
    const std::size_t byte = static_cast<std::size_t>(bit_ / 8);
    if (io_->in_left > 0 && io_->in_size - byte < io_->in_capacity / 2 && !refill(byte)) return Step::read_failed;
    if (io_->capacity - io_->fill < io_->capacity / 2 && !flush()) return Step::write_failed;
    return Step::go_on;
}

Step Engine::block(bool* last) {
    const std::uint64_t made_before = produced_, start = 8 * window_start_ + bit_;
    bool inflated = false;
    std::uint64_t header_end;
    if (isal_next_ && complete_dynamic_header(io_->in, io_->in_size, bit_, &header_end)) {
        switch (judge(header_end)) {
            case Judgement::refused:
                return Step::refused;
            case Judgement::differs:
                break;
            case Judgement::agrees:
                inflated = isal_block(header_end, last);
                break;
        }
    }
    if (!inflated) {
        const Step step = zlib_block(last);
        if (step != Step::go_on) return step;
    }
    ++(inflated ? counts_.fast : counts_.by_zlib);
    check_made();
    const std::uint64_t made_now = produced_ - made_before, read = (8 * window_start_ + bit_ - start) / 8;
    isal_next_ = made_now >= limits_.small_block &&
                 (!io_->pieces || (made_now <= io_->capacity / 2 && read <= io_->in_capacity / 2));
    return Step::go_on;
}

// zlib reads the header of the block at bit_ and stops after it; it then stands there, ready
// to inflate the block once it has the window.
Engine::Judgement Engine::judge(std::uint64_t header_end) {
    restart_zlib();
    unsigned char unused;
    z_.next_out = &unused;
    z_.avail_out = 0;
    const int result = zlib_inflate::checked(inflate(&z_, Z_TREES));
    if (result != Z_OK && result != Z_BUF_ERROR) return Judgement::refused;
    if (!(z_.data_type & 256)) return Judgement::differs;  // the header did not end in the window
    const std::uint64_t end = 8 * static_cast<std::uint64_t>(z_.next_in - io_->in) - (z_.data_type & 7);
    return end == header_end ? Judgement::agrees : Judgement::differs;
}

// ISA-L inflates the block at bit_; true when it finished it in the window and the room, and
// its bytes then stand. On false nothing has changed but bytes after out + fill.
bool Engine::isal_block(std::uint64_t header_end, bool* last) {
    inflate_state& s = *isal_;
    isal_inflate_reset(&s);
    s.crc_flag = ISAL_DEFLATE;
    s.hist_bits = 0;  // the whole 32 KiB
    if (history() > 0 && isal_inflate_set_dict(&s, io_->out + io_->fill - history(),
                                               static_cast<std::uint32_t>(history())) != COMP_OK)
        return false;
    const std::size_t byte = static_cast<std::size_t>(bit_ / 8);
    const unsigned shift = static_cast<unsigned>(bit_ % 8);
    const bool final_block = (io_->in[byte] >> shift) & 1;
    s.read_in = (io_->in[byte] >> shift) | 1;  // given as the last block
    s.read_in_length = static_cast<std::int32_t>(8 - shift);
    s.next_in = const_cast<std::uint8_t*>(io_->in + byte + 1);
    s.avail_in = static_cast<std::uint32_t>(io_->in_size - byte - 1);
    const std::size_t space = static_cast<std::size_t>(std::min<std::uint64_t>(io_->capacity - io_->fill, room_left_));
    s.next_out = io_->out + io_->fill;
    s.avail_out = static_cast<std::uint32_t>(space);
    if (isal_inflate(&s) != ISAL_DECOMP_OK || s.block_state != ISAL_BLOCK_FINISH || s.tmp_in_size != 0 ||
        s.read_in_length < 0)
        return false;
    const std::uint64_t end = 8 * static_cast<std::uint64_t>(s.next_in - io_->in) - s.read_in_length;
    if (end < header_end || end > 8 * static_cast<std::uint64_t>(io_->in_size)) return false;
    made(space - s.avail_out);
    bit_ = end;
    *last = final_block;
    z_live_ = false;
    return true;
}

// zlib inflates from where it stands to the end of the block.
Step Engine::zlib_block(bool* last) {
    if (!z_live_) restart_zlib();
    if (!z_has_window_ && !give_zlib_window()) return Step::refused;
    for (;;) {
        if (stopped()) return Step::cancelled;
        const std::size_t space = static_cast<std::size_t>(
            std::min({static_cast<std::uint64_t>(io_->capacity - io_->fill), room_left_, largest_call}));
        z_.next_out = io_->out + io_->fill;
        z_.avail_out = static_cast<uInt>(space);
        const int result = zlib_inflate::checked(inflate(&z_, Z_BLOCK));
        made(space - z_.avail_out);
        if (result != Z_OK && result != Z_BUF_ERROR) return Step::refused;
        if (z_.data_type & 128) {  // stopped at the end of a block
            *last = (z_.data_type & 64) != 0;
            bit_ = 8 * static_cast<std::uint64_t>(z_.next_in - io_->in) - (z_.data_type & 7);
            return Step::go_on;
        }
        if (z_.avail_in == 0 && io_->in_left > 0) {
            if (!refill(io_->in_size)) return Step::read_failed;
        } else if (z_.avail_out == 0 && room_left_ > 0) {
            if (!flush()) return Step::write_failed;
        } else if (z_.avail_in == 0 || z_.avail_out == 0 || result == Z_BUF_ERROR) {
            return Step::refused;  // the stream ends early, or would make more than the room
        }
    }
}

Step Engine::trailer() {
    std::size_t byte = static_cast<std::size_t>((bit_ + 7) / 8);
    if (io_->in_size - byte < 4 && io_->in_left > 0) {
        if (!refill(byte)) return Step::read_failed;
        byte = 0;
    }
    if (io_->in_size - byte < 4) return Step::refused;
    const unsigned char* check = io_->in + byte;
    const std::uint32_t stored = static_cast<std::uint32_t>(check[0]) << 24 | static_cast<std::uint32_t>(check[1]) << 16 |
                                 static_cast<std::uint32_t>(check[2]) << 8 | check[3];
    check_made();
    return stored == adler_ ? Step::inflated : Step::refused;
}

// zlib from the block at bit_: primed with the bits of its first byte that belong to it.
void Engine::restart_zlib() {
    zlib_inflate::checked(inflateReset(&z_));
    const std::size_t byte = static_cast<std::size_t>(bit_ / 8);
    const unsigned shift = static_cast<unsigned>(bit_ % 8);
    z_.next_in = const_cast<Bytef*>(io_->in + byte);
    z_.avail_in = static_cast<uInt>(io_->in_size - byte);
    if (shift != 0) {
        inflatePrime(&z_, static_cast<int>(8 - shift), io_->in[byte] >> shift);
        ++z_.next_in;
        --z_.avail_in;
    }
    z_live_ = true;
    z_has_window_ = false;
}

// A raw stream takes a dictionary at any point: only a broken z_stream refuses it.
bool Engine::give_zlib_window() {
    if (history() > 0 &&
        zlib_inflate::checked(inflateSetDictionary(&z_, io_->out + io_->fill - history(), static_cast<uInt>(history()))) !=
            Z_OK)
        return false;
    z_has_window_ = true;
    return true;
}

bool Engine::refill(std::size_t keep) {
    const std::size_t z_at = z_live_ ? static_cast<std::size_t>(z_.next_in - io_->in) : keep;
    if (!io_->refill(keep)) return false;
    window_start_ += keep;
    bit_ = bit_ >= 8 * static_cast<std::uint64_t>(keep) ? bit_ - 8 * keep : 0;  // past it: set at the block's end
    if (z_live_) {
        z_.next_in = const_cast<Bytef*>(io_->in + (z_at - keep));
        z_.avail_in = static_cast<uInt>(io_->in_size - (z_at - keep));
    }
    return true;
}

bool Engine::flush() {
    check_made();
    checked_ = 0;
    return io_->flush();
}

void Engine::made(std::size_t count) {
    io_->fill += count;
    produced_ += count;
    room_left_ -= count;
}

void Engine::check_made() {
    adler_ = isal_adler32(adler_, io_->out + checked_, io_->fill - checked_);
    checked_ = io_->fill;
}

// A stream held whole in memory, inflated into one buffer.
class MemoryWindows : public Windows {
public:
    MemoryWindows(const unsigned char* source, std::size_t source_length, unsigned char* destination, std::size_t room) {
        in = source;
        in_size = in_capacity = source_length;
        out = destination;
        capacity = room;
    }
};

// A stream read and handed on in pieces. The output buffer keeps 32 KiB before `out` for the
// window across pieces.
class PieceWindows : public Windows {
public:
    PieceWindows(unsigned char* input, std::size_t input_capacity, unsigned char* output, std::size_t output_piece,
                 std::uint64_t source_length, const StreamingInflater::Source& source,
                 const StreamingInflater::Sink& sink)
        : input_(input), source_(source), sink_(sink) {
        in = input;
        in_capacity = input_capacity;
        in_left = source_length;
        out = output + window;
        capacity = output_piece;
        pieces = true;
    }

    bool refill(std::size_t keep) override {
        std::memmove(input_, input_ + keep, in_size - keep);
        in_size -= keep;
        const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(in_capacity - in_size, in_left));
        if (want > 0 && !source_(input_ + in_size, want)) return false;
        in_size += want;
        in_left -= want;
        return true;
    }

    bool flush() override {
        if (fill > 0 && !sink_(out, fill)) return false;
        std::memmove(out - window, out + fill - window, window);
        fill = 0;
        return true;
    }

private:
    unsigned char* input_;
    const StreamingInflater::Source& source_;
    const StreamingInflater::Sink& sink_;
};

}  // namespace

struct Inflater::State {
    explicit State(const Limits& limits) : engine(limits) {}
    Engine engine;
    BlockCounts counts;
};

Inflater::Inflater(const Limits& limits) : state_(new State(limits)) {}
Inflater::~Inflater() = default;

bool Inflater::uncompress(const unsigned char* source, std::size_t source_length, unsigned char* destination,
                          std::size_t* length) {
    // ISA-L counts in 32 bits.
    state_->counts = BlockCounts();
    if (*length == 0 || *length > largest_call || source_length > largest_call)
        return zlib_inflate::uncompress(source, source_length, destination, length);
    MemoryWindows io(source, source_length, destination, *length);
    const Step step = state_->engine.run(io, *length, nullptr);
    state_->counts = state_->engine.counts();
    if (step != Step::inflated) return false;
    *length = static_cast<std::size_t>(state_->engine.produced());
    return true;
}

BlockCounts Inflater::last_blocks() const { return state_->counts; }

struct StreamingInflater::State {
    State(std::size_t input_piece, std::size_t output_piece, const Limits& limits) {
        // The zlib header and the check value are read whole from the input window.
        if (input_piece < std::max<std::size_t>(limits.least_input_piece, 4) ||
            output_piece < limits.least_output_piece ||
            std::max(input_piece, output_piece) > largest_call) {
            plain.reset(new zlib_inflate::Pieces(input_piece, output_piece));
            return;
        }
        engine.reset(new Engine(limits));
        input.reset(new unsigned char[input_piece]);
        // The window's first 32 KiB are read before any byte is made there: they start as zeros.
        output.reset(new unsigned char[window + output_piece]());
        input_piece_ = input_piece;
        output_piece_ = output_piece;
    }

    std::unique_ptr<zlib_inflate::Pieces> plain;
    std::unique_ptr<Engine> engine;
    std::unique_ptr<unsigned char[]> input, output;
    std::size_t input_piece_ = 0, output_piece_ = 0;
};

StreamingInflater::StreamingInflater(std::size_t input_piece, std::size_t output_piece, const Limits& limits)
    : state_(new State(input_piece, output_piece, limits)) {}
StreamingInflater::~StreamingInflater() = default;

StreamStatus StreamingInflater::inflate(std::uint64_t source_length, std::uint64_t room, const Source& source,
                                        const Sink& sink, const std::atomic<bool>* cancelled) {
    State& state = *state_;
    if (state.plain) return state.plain->inflate(source_length, room, source, sink, cancelled);
    PieceWindows io(state.input.get(), state.input_piece_, state.output.get(), state.output_piece_, source_length,
                    source, sink);
    switch (state.engine->run(io, room, cancelled)) {
        case Step::inflated:
            return io.fill == 0 || sink(io.out, io.fill) ? StreamStatus::inflated : StreamStatus::write_failed;
        case Step::read_failed:
            return StreamStatus::read_failed;
        case Step::write_failed:
            return StreamStatus::write_failed;
        case Step::cancelled:
            return StreamStatus::cancelled;
        case Step::go_on:
        case Step::refused:
            break;
    }
    return StreamStatus::refused;
}

BlockCounts StreamingInflater::last_blocks() const {
    return state_->engine ? state_->engine->counts() : BlockCounts();
}

}  // namespace fast_inflate
