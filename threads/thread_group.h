// thread_group.h - how every pool of the programs starts its threads: one function that
// starts a thread, and a group of threads that copes with the system starting fewer.
#pragma once

#include <cstddef>
#include <functional>
#include <thread>
#include <vector>

// Starts one thread running `body`. Throws std::system_error, or std::bad_alloc, when the
// system will not start it. It has a file of its own, so that a test program can put one in
// its place that fails when told to.
std::thread start_thread(std::function<void()> body);

// Up to the asked-for number of threads, each running the same body: as many as the system
// would start, perhaps none, so whoever uses them must get on with none at all. Joined when
// the group goes, or by join().
class ThreadGroup {
public:
    ThreadGroup() = default;
    ~ThreadGroup() { join(); }
    ThreadGroup(const ThreadGroup&) = delete;
    ThreadGroup& operator=(const ThreadGroup&) = delete;

    // Starts threads until `count` run or one cannot be started; returns how many run. Each
    // is given its index, from 0 in the order they started.
    std::size_t start(unsigned count, const std::function<void(std::size_t index)>& body);
    void join();
    // Waits for the threads from index `first` on, which must be ending, so that their
    // stacks are given back.
    void join_from(std::size_t first);
    // Waits for the thread of `index`, which must be ending.
    void join_one(std::size_t index);
    std::size_t size() const { return threads_.size(); }

private:
    std::vector<std::thread> threads_;
};
