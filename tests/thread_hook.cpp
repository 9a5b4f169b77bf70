// thread_hook.cpp - a start_thread that fails when told to.
#include "thread_hook.h"

#include <atomic>
#include <system_error>
#include <thread>

#include "thread_group.h"

namespace {

// Numbers thread starts from 1 since the hook was last set, and throws for the chosen ones the
// error std::thread gives when the system has no thread to spare.
std::atomic<int> failing{0};
std::atomic<bool> failing_later{false};
std::atomic<int> made{0};

}  // namespace

namespace thread_hook {

void fail_thread_start(int nth, bool and_later) {
    failing = nth;
    failing_later = and_later;
    made = 0;
}

int thread_starts_made() { return made; }

}  // namespace thread_hook

std::thread start_thread(std::function<void()> body) {
    // Failed starts are counted too, and simultaneous callers get different numbers.
    const int nth = ++made;
    const int failing_from = failing;
    if (failing_from > 0 && (nth == failing_from || (failing_later && nth > failing_from)))
        throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    return std::thread(std::move(body));
}
