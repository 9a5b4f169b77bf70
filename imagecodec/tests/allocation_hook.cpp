// allocation_hook.cpp - replacement global allocation functions with a failure switch.
#include "allocation_hook.h"

#include <atomic>
#include <cstdlib>
#include <new>

namespace {

// Atomic, since a program with worker threads allocates on all of them.
std::atomic<int> countdown{0};
std::atomic<int> made{0};
// Set on the thread that armed the hook for the workers alone: its allocations do not count.
thread_local bool exempt = false;

void* allocate(std::size_t size) {
    if (!exempt) {
        ++made;
        int left = countdown.load();
        while (left > 0 && !countdown.compare_exchange_weak(left, left - 1)) {
        }
        if (left == 1) throw std::bad_alloc();
    }
    if (void* p = std::malloc(size ? size : 1)) return p;
    throw std::bad_alloc();
}

}  // namespace

namespace allocation_hook {

void fail_allocation(int nth) {
    exempt = false;
    countdown = nth;
    made = 0;
}

void fail_worker_allocation(int nth) {
    exempt = true;
    countdown = nth;
    made = 0;
}

int allocations_made() { return made; }

}  // namespace allocation_hook

void* operator new(std::size_t size) { return allocate(size); }
void* operator new[](std::size_t size) { return allocate(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    try {
        return allocate(size);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}
void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept {
    return operator new(size, tag);
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
