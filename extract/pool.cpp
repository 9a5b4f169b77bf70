// pool.cpp - the worker threads.
#include "pool.h"

#include <algorithm>
#include <new>

WorkerPool::WorkerPool(unsigned threads) : pool_(std::max(1u, threads)) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        live_ = wanted_ = threads;
    }
    std::size_t started = 0;
    try {
        workers_.reserve(threads);
        for (; started < threads; ++started) {
            workers_.push_back(std::make_unique<TaskPool::Tasks>(pool_));
            const std::size_t index = started;
            if (!workers_.back()->start([this, index] { work(index); })) break;
        }
    } catch (const std::bad_alloc&) {
        // The workers started so far do the work.
    }
    std::lock_guard<std::mutex> lock(mutex_);
    live_ -= threads - started;
    wanted_ = started;
}

WorkerPool::~WorkerPool() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    queued_.notify_all();
    for (const std::unique_ptr<TaskPool::Tasks>& worker : workers_) worker->take_back();
    // What workers that stopped early left behind.
    std::unique_lock<std::mutex> lock(mutex_);
    while (take_over(lock)) {
    }
}

std::size_t WorkerPool::workers() {
    std::lock_guard<std::mutex> lock(mutex_);
    return live_;
}

void WorkerPool::shrink(std::size_t keep) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (keep >= wanted_) return;
        wanted_ = keep;
    }
    queued_.notify_all();
    for (std::size_t i = keep; i < workers_.size(); ++i) workers_[i]->wait_running(0);
    pool_.end_idle_threads();
}

void WorkerPool::lend_idle_workers(bool lend) {
    std::lock_guard<std::mutex> lock(mutex_);
    lending_ = lend;
}

unsigned WorkerPool::take(unsigned fewest, unsigned most) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!lending_ || !queue_.empty() || idle_ <= lent_) return 0;
    const std::size_t free = idle_ - lent_;
    if (free < fewest) return 0;
    const unsigned count = free < most ? static_cast<unsigned>(free) : most;
    lent_ += count;
    return count;
}

void WorkerPool::give_back(unsigned count) {
    if (count == 0) return;
    bool wake;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        lent_ -= count;
        wake = !queue_.empty();
    }
    if (wake) queued_.notify_all();
}

bool WorkerPool::wanted_back() {
    std::lock_guard<std::mutex> lock(mutex_);
    return !lending_ || stopping_ || (!queue_.empty() && idle_ <= lent_);
}

void WorkerPool::run_here(Task& task) {
    task.submitted_ = true;
    task.run(inline_writer_);
    std::lock_guard<std::mutex> lock(mutex_);
    task.done_ = true;
}

void WorkerPool::submit(Task& task) {
    bool wake;
    {
        std::unique_lock<std::mutex> lock(mutex_);
        if (live_ == 0) {
            lock.unlock();
            run_here(task);
            return;
        }
        // Marked only once queued: a push that throws leaves a task nobody will run, and
        // waiting for it would never end.
        queue_.push_back(&task);
        task.submitted_ = true;
        // Waking a sleeping worker costs the submitting thread a system call. While some
        // worker is awake it takes short queues itself; a longer queue, or wait(), wakes more.
        wake = idle_ == live_ || queue_.size() >= 4;
    }
    if (wake) queued_.notify_one();
}

// Runs the first queued task on the calling thread when no worker is left; false when there
// was none to run.
bool WorkerPool::take_over(std::unique_lock<std::mutex>& lock) {
    if (live_ > 0 || queue_.empty()) return false;
    Task* task = queue_.front();
    queue_.pop_front();
    lock.unlock();
    task->run(inline_writer_);
    lock.lock();
    task->done_ = true;
    return true;
}

void WorkerPool::wait(Task& task) {
    if (!task.submitted_) return;
    std::unique_lock<std::mutex> lock(mutex_);
    if (!task.done_ && !queue_.empty() && idle_ > 0) queued_.notify_all();
    while (!task.done_) {
        if (!take_over(lock)) finished_.wait(lock);
    }
}

bool WorkerPool::done(Task& task) {
    if (!task.submitted_) return true;
    std::lock_guard<std::mutex> lock(mutex_);
    return task.done_;
}

void WorkerPool::work(std::size_t index) {
    // Made before the first task is taken, so that a worker without memory for it leaves the
    // task where it is instead of ending the process.
    std::unique_ptr<EntryWriter> writer;
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        ++idle_;
        queued_.wait(lock, [&] { return stopping_ || (!queue_.empty() && idle_ > lent_) || index >= wanted_; });
        --idle_;
        if (index >= wanted_ || queue_.empty()) break;
        if (!writer) {
            lock.unlock();
            try {
                writer = std::make_unique<EntryWriter>();
            } catch (const std::bad_alloc&) {
            }
            lock.lock();
            if (!writer) break;
            writer->offer_helpers(this);
            continue;
        }
        Task* task = queue_.front();
        queue_.pop_front();
        lock.unlock();
        task->run(*writer);
        lock.lock();
        task->done_ = true;
        finished_.notify_all();
    }
    --live_;
    // Whoever waits may now have to run the queue itself.
    finished_.notify_all();
    if (live_ > 0 && !queue_.empty()) queued_.notify_one();
}
