// task_pool.cpp - the queue and the threads that take from it.
#include "task_pool.h"

#include <algorithm>
#include <new>
#include <thread>

// Runs tasks from one shared queue on threads started on demand, up to a limit; a limit of 0 means
// one per processor, and at least one where the count is unknown. Tasks::run queues a task, or
// runs it on the caller's thread when the pool has no thread at all. The queue, idle_ and the
// owners' running_ counts change under mutex_.
TaskPool::TaskPool(unsigned threads)
    : limit_(threads ? threads : std::max(1u, std::thread::hardware_concurrency())) {}

// Workers leave when the queue is empty, so tasks still queued are run before the join returns.
TaskPool::~TaskPool() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    queued_.notify_all();
    threads_.join();
}

// `task` is left as it was when it is not queued.
bool TaskPool::hand_over(Tasks& owner, std::function<void()>& task) {
    std::unique_lock<std::mutex> lock(mutex_);
    try {
        queue_.push_back({&owner, std::move(task)});
    } catch (const std::bad_alloc&) {
        return false;
    }
    // A woken thread counts as idle until it gets the lock, so idle_ is measured against the
    // queue: one idle thread and two queued tasks start another.
    if (idle_ < queue_.size() && !no_more_threads_ && threads_.size() < limit_) {
        const std::size_t had = threads_.size();
        // A thread started now waits for the lock before it looks at the queue.
        if (threads_.start(1, [this](std::size_t) { work(); }) == had) no_more_threads_ = true;
    }
    if (threads_.size() > 0) {
        queued_.notify_one();
        return true;
    }
    task = std::move(queue_.back().task);
    queue_.pop_back();
    return false;
}

// Queued tasks of `owner` are dropped unrun, then running ones are awaited. A task must not call
// this for its own owner: its count would never reach 0.
void TaskPool::take_back(Tasks& owner) {
    std::unique_lock<std::mutex> lock(mutex_);
    queue_.erase(std::remove_if(queue_.begin(), queue_.end(), [&](const Queued& q) { return q.owner == &owner; }),
                 queue_.end());
    returned_.wait(lock, [&] { return owner.running_ == 0; });
}

void TaskPool::work() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        ++idle_;
        queued_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
        --idle_;
        if (queue_.empty()) return;
        Queued next = std::move(queue_.front());
        queue_.pop_front();
        // Counted under the same lock as the removal, so take_back finds a task either queued or
        // running.
        ++next.owner->running_;
        lock.unlock();
        next.task();
        // Destroys what the task captured before its owner is told that it has ended.
        next.task = nullptr;
        lock.lock();
        --next.owner->running_;
        returned_.notify_all();
    }
}

void TaskPool::Tasks::run(std::function<void()> task) {
    if (!pool_.hand_over(*this, task)) task();
}
