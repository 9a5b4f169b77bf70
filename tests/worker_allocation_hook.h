// worker_allocation_hook.h - makes a chosen allocation of a thread other than the test's own
// throw std::bad_alloc, so that memory can run out on the workers alone.
//
// The hook replaces the global operator new and delete of the test executable it is linked
// into; nothing else is built with it.
#pragma once

namespace worker_allocation_hook {

// From now on the `nth` allocation made on a thread other than the calling one throws
// std::bad_alloc; 0 disarms the hook.
void fail_worker_allocation(int nth);

// Allocations made on other threads since the last call to fail_worker_allocation.
int worker_allocations_made();

}  // namespace worker_allocation_hook
