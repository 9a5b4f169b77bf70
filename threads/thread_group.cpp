// thread_group.cpp - a group of threads started one by one until the system refuses.
#include "thread_group.h"

#include <new>
#include <system_error>

std::size_t ThreadGroup::start(unsigned count, const std::function<void(std::size_t index)>& body) {
    try {
        threads_.reserve(threads_.size() + count);
        for (unsigned i = 0; i < count; ++i) {
            const std::size_t index = threads_.size();
            threads_.push_back(start_thread([body, index] { body(index); }));
        }
    } catch (const std::system_error&) {
        // The threads started so far do the work.
    } catch (const std::bad_alloc&) {
    }
    return threads_.size();
}

void ThreadGroup::join() {
    join_from(0);
    threads_.clear();
}

void ThreadGroup::join_from(std::size_t first) {
    for (std::size_t i = first; i < threads_.size(); ++i)
        if (threads_[i].joinable()) threads_[i].join();
}

void ThreadGroup::join_one(std::size_t index) {
    if (threads_[index].joinable()) threads_[index].join();
}
