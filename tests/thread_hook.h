// thread_hook.h - makes chosen thread starts of the test program fail as the system would.
//
// The hook is the program's start_thread (thread_group.h) in place of the library's; nothing else is
// built with it.
#pragma once

namespace thread_hook {

// From now on the `nth` thread start fails, and with `and_later` every one after it too; 0
// disarms the hook.
void fail_thread_start(int nth, bool and_later = false);

// Thread starts asked for since the last call to fail_thread_start.
int thread_starts_made();

}  // namespace thread_hook
