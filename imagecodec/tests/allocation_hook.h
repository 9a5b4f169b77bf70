// allocation_hook.h - makes a chosen allocation of the test program throw std::bad_alloc.
//
// The hook replaces the global operator new and delete of the test executable it is linked
// into; nothing else is built with it.
#pragma once

namespace allocation_hook {

// The `nth` allocation from now on throws std::bad_alloc; 0 disarms the hook.
void fail_allocation(int nth);

// The same for the allocations of every thread but the calling one, so that memory can run
// out on the workers alone.
void fail_worker_allocation(int nth);

// Allocations made (and counted) since the last call to either.
int allocations_made();

}  // namespace allocation_hook
