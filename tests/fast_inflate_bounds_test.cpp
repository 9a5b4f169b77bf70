// The guarded inflater never reads a byte past its source nor writes one past its room, also
// inside ISA-L, which no sanitizer watches: every stream here ends right before a page that
// may not be touched, and the room right before another. POSIX only (mmap and mprotect).
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "fast_inflate.h"
#include "inflate_mutations.h"

namespace {

// `size` bytes that end where a page no access is allowed to begins.
class Fenced {
public:
    explicit Fenced(std::size_t size) : page_(static_cast<std::size_t>(sysconf(_SC_PAGESIZE))) {
        const std::size_t pages = (size + page_ - 1) / page_;
        length_ = (pages + 1) * page_;
        void* at = mmap(nullptr, length_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (at == MAP_FAILED) throw std::bad_alloc();
        base_ = static_cast<unsigned char*>(at);
        mprotect(base_ + pages * page_, page_, PROT_NONE);
        data_ = base_ + pages * page_ - size;
    }
    ~Fenced() { munmap(base_, length_); }
    Fenced(const Fenced&) = delete;
    Fenced& operator=(const Fenced&) = delete;
    unsigned char* data() { return data_; }

private:
    std::size_t page_, length_;
    unsigned char* base_;
    unsigned char* data_;
};

TEST(FastInflateBounds, NoByteOutsideTheSourceOrTheRoom) {
    fast_inflate::Inflater whole, seams(fast_inflate::Limits{0, 0, 0, 0});
    std::mt19937 random(3);
    const std::vector<inflate_cases::Row> bases = inflate_mutations::mutation_bases();
    for (std::size_t i = 0; i < 4 * bases.size(); ++i) {
        const inflate_cases::Row& base = bases[i % bases.size()];
        const std::string stream = i < bases.size() ? base.stream : inflate_mutations::mutate(base.stream, random);
        for (std::size_t cut : {stream.size(), stream.size() - stream.size() / 3, std::size_t{7}}) {
            if (cut > stream.size()) continue;
            Fenced source(cut), out(base.room);
            std::memcpy(source.data(), stream.data(), cut);
            for (fast_inflate::Inflater* inflater : {&whole, &seams}) {
                std::size_t length = base.room;
                inflater->uncompress(source.data(), cut, out.data(), &length);
            }
        }
    }
}

}  // namespace
