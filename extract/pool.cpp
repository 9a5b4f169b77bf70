// pool.cpp - the worker threads.
#include "pool.h"

#include <system_error>

WorkerPool::WorkerPool(unsigned threads) {
    for (unsigned i = 0; i < threads; ++i) {
        try {
            workers_.emplace_back([this] { work(); });
        } catch (const std::system_error&) {
            break;  // the workers started so far do the work
        }
    }
}

WorkerPool::~WorkerPool() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    queued_.notify_all();
    for (std::thread& worker : workers_) worker.join();
}

void WorkerPool::run_here(Task& task) {
    task.submitted_ = true;
    task.run(inline_writer_);
    std::lock_guard<std::mutex> lock(mutex_);
    task.done_ = true;
}

void WorkerPool::submit(Task& task) {
    if (workers_.empty()) {
        run_here(task);
        return;
    }
    task.submitted_ = true;
    bool wake;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        queue_.push_back(&task);
        // Waking a sleeping worker costs the submitting thread a system call. While some
        // worker is awake it takes short queues itself; a longer queue, or wait(), wakes more.
        wake = idle_ == workers_.size() || queue_.size() >= 4;
    }
    if (wake) queued_.notify_one();
}

void WorkerPool::wait(Task& task) {
    if (workers_.empty() || !task.submitted_) return;
    std::unique_lock<std::mutex> lock(mutex_);
    if (!task.done_ && !queue_.empty() && idle_ > 0) queued_.notify_all();
    finished_.wait(lock, [&] { return task.done_; });
}

bool WorkerPool::done(Task& task) {
    if (workers_.empty() || !task.submitted_) return true;
    std::lock_guard<std::mutex> lock(mutex_);
    return task.done_;
}

void WorkerPool::work() {
    EntryWriter writer;
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        ++idle_;
        queued_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
        --idle_;
        if (queue_.empty()) return;
        Task* task = queue_.front();
        queue_.pop_front();
        lock.unlock();
        task->run(writer);
        lock.lock();
        task->done_ = true;
        finished_.notify_all();
    }
}
