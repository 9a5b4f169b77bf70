// task_pool.cpp - the queue and the threads that take from it.
#include "task_pool.h"

#include <algorithm>
#include <new>
#include <thread>

TaskPool::TaskPool(unsigned threads)
    : limit_(threads ? threads : std::max(1u, std::thread::hardware_concurrency())) {}

TaskPool::~TaskPool() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    queued_.notify_all();
    threads_.join();
}

bool TaskPool::start_thread_locked() {
    if (no_more_threads_ || live_ >= limit_) return false;
    // Room for the thread's index once it ends: a thread ending allocates nothing.
    try {
        ended_.reserve(threads_.size() + 1);
    } catch (const std::bad_alloc&) {
        return false;
    }
    const std::size_t had = threads_.size();
    // A thread started now waits for the lock before it looks at the queue.
    if (threads_.start(1, [this](std::size_t index) { work(index); }) == had) {
        no_more_threads_ = true;
        return false;
    }
    // Idle from its start: it takes what is queued or, asked to, ends.
    ++live_;
    ++idle_;
    return true;
}

// `task` is left as it was when it is not queued.
bool TaskPool::hand_over(Tasks& owner, std::function<void()>& task, bool only_at_once) {
    std::unique_lock<std::mutex> lock(mutex_);
    // Idle threads take the queue in order: one is left for this task.
    const bool idle_thread = idle_ > ending_ + queue_.size();
    try {
        queue_.push_back({&owner, std::move(task)});
    } catch (const std::bad_alloc&) {
        return false;
    }
    const bool thread = idle_thread || start_thread_locked();
    if (thread || (live_ > 0 && !only_at_once)) {
        queued_.notify_one();
        return true;
    }
    task = std::move(queue_.back().task);
    queue_.pop_back();
    return false;
}

void TaskPool::end_idle_threads() {
    std::unique_lock<std::mutex> lock(mutex_);
    const std::size_t idle = idle_ > ending_ + queue_.size() ? idle_ - ending_ - queue_.size() : 0;
    ending_ += idle;
    queued_.notify_all();
    returned_.wait(lock, [&] { return ending_ == 0; });
    // The ended threads no longer need the lock; joining them under it allocates nothing.
    for (std::size_t index : ended_) threads_.join_one(index);
    ended_.clear();
}

void TaskPool::take_back(Tasks& owner) {
    std::unique_lock<std::mutex> lock(mutex_);
    queue_.erase(std::remove_if(queue_.begin(), queue_.end(), [&](const Queued& q) { return q.owner == &owner; }),
                 queue_.end());
    returned_.wait(lock, [&] { return owner.running_ == 0; });
}

void TaskPool::wait_running(Tasks& owner, std::size_t most) {
    std::unique_lock<std::mutex> lock(mutex_);
    returned_.wait(lock, [&] {
        const auto queued = std::count_if(queue_.begin(), queue_.end(), [&](const Queued& q) { return q.owner == &owner; });
        return owner.running_ + static_cast<std::size_t>(queued) <= most;
    });
}

void TaskPool::work(std::size_t index) {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        queued_.wait(lock, [&] { return stopping_ || ending_ > 0 || !queue_.empty(); });
        --idle_;
        if (ending_ > 0 && !stopping_) {
            --ending_;
            --live_;
            ended_.push_back(index);
            returned_.notify_all();
            return;
        }
        if (queue_.empty()) return;
        Queued next = std::move(queue_.front());
        queue_.pop_front();
        ++next.owner->running_;
        lock.unlock();
        next.task();
        next.task = nullptr;
        lock.lock();
        --next.owner->running_;
        ++idle_;
        returned_.notify_all();
    }
}

void TaskPool::Tasks::run(std::function<void()> task) {
    if (!pool_.hand_over(*this, task, false)) task();
}
