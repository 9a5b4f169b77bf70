// pool.cpp - the workers, as tasks of the pool, and the places they lend.
#include "pool.h"

#include <algorithm>
#include <new>

WorkerPool::WorkerPool(unsigned threads) : pool_(std::max(1u, threads)), workers_(pool_) {
    try {
        writers_.reserve(threads);
    } catch (const std::bad_alloc&) {
        return;  // no workers: the calling thread does the work
    }
    wanted_ = threads;
}

WorkerPool::~WorkerPool() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    workers_.wait_running(0);
    // What no worker took.
    std::unique_lock<std::mutex> lock(mutex_);
    while (take_over(lock)) {
    }
}

std::size_t WorkerPool::workers() {
    std::lock_guard<std::mutex> lock(mutex_);
    return wanted_;
}

void WorkerPool::shrink(std::size_t keep) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (keep >= wanted_) return;
        wanted_ = keep;
    }
    workers_.wait_running(keep);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        while (!writers_.empty() && writers_.size() + working_ > keep) writers_.pop_back();
    }
    pool_.end_idle_threads();
}

void WorkerPool::lend_idle_workers(bool lend) {
    std::lock_guard<std::mutex> lock(mutex_);
    lending_ = lend;
}

unsigned WorkerPool::take(unsigned fewest, unsigned most) {
    std::lock_guard<std::mutex> lock(mutex_);
    const std::size_t busy = working_ + lent_;
    if (!lending_ || stopping_ || !queue_.empty() || busy >= wanted_) return 0;
    const std::size_t free = wanted_ - busy;
    if (free < fewest) return 0;
    const unsigned count = free < most ? static_cast<unsigned>(free) : most;
    lent_ += count;
    return count;
}

void WorkerPool::give_back(unsigned count) {
    if (count == 0) return;
    std::unique_lock<std::mutex> lock(mutex_);
    lent_ -= count;
    call_workers_for_queue(lock);
}

// A helper is wanted back for a queued task that no worker called already will take, when
// no place is free for another.
bool WorkerPool::wanted_back() {
    std::lock_guard<std::mutex> lock(mutex_);
    return !lending_ || stopping_ || (queue_.size() > calling_ && working_ + lent_ >= wanted_);
}

void WorkerPool::run_here(Task& task) {
    task.submitted_ = true;
    task.run(inline_writer_);
    std::lock_guard<std::mutex> lock(mutex_);
    task.done_ = true;
}

void WorkerPool::submit(Task& task) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (wanted_ == 0) {
        lock.unlock();
        run_here(task);
        return;
    }
    // Marked only once queued: a push that throws leaves a task nobody will run, and
    // waiting for it would never end.
    queue_.push_back(&task);
    task.submitted_ = true;
    // Calling a worker costs the submitting thread a system call. While some worker is at
    // work it takes short queues itself; a longer queue, or wait(), calls more.
    if (working_ == 0 || queue_.size() >= 4) call_workers(lock, 1);
}

// Hands up to `count` more workers to the pool while places are free. A worker the pool
// cannot take (it has no thread and can start none) is a place gone for good.
void WorkerPool::call_workers(std::unique_lock<std::mutex>& lock, std::size_t count) {
    for (; count > 0 && working_ + lent_ < wanted_; --count) {
        ++working_;
        ++calling_;
        lock.unlock();
        const bool handed = workers_.submit([this] { work(); });
        lock.lock();
        if (!handed) {
            --working_;
            --calling_;
            wanted_ = std::min(wanted_, working_ + lent_);
            // Whoever waits may now have to run the queue itself.
            finished_.notify_all();
            return;
        }
    }
}

// A worker for each queued task that no worker called already will take.
void WorkerPool::call_workers_for_queue(std::unique_lock<std::mutex>& lock) {
    if (queue_.size() > calling_) call_workers(lock, queue_.size() - calling_);
}

// Runs the first queued task on the calling thread when no worker is at work; false when
// there was none to run.
bool WorkerPool::take_over(std::unique_lock<std::mutex>& lock) {
    if (working_ > 0 || queue_.empty()) return false;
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
    if (!task.done_) call_workers_for_queue(lock);
    while (!task.done_) {
        if (!take_over(lock)) finished_.wait(lock);
    }
}

bool WorkerPool::done(Task& task) {
    if (!task.submitted_) return true;
    std::lock_guard<std::mutex> lock(mutex_);
    return task.done_;
}

// A writer given back by a worker that ended, or a new one; nullptr without memory for it.
std::unique_ptr<EntryWriter> WorkerPool::writer(std::unique_lock<std::mutex>& lock) {
    std::unique_ptr<EntryWriter> writer;
    if (!writers_.empty()) {
        writer = std::move(writers_.back());
        writers_.pop_back();
        return writer;
    }
    lock.unlock();
    try {
        writer = std::make_unique<EntryWriter>();
        writer->offer_helpers(this);
    } catch (const std::bad_alloc&) {
    }
    lock.lock();
    return writer;
}

// A worker: the queue's tasks, until it is empty or the pool is to run fewer workers.
void WorkerPool::work() {
    std::unique_lock<std::mutex> lock(mutex_);
    --calling_;
    std::unique_ptr<EntryWriter> writer;
    if (!queue_.empty() && working_ <= wanted_) {
        // Made before the first task is taken, so that a worker without memory for it leaves
        // the task where it is instead of ending the process.
        writer = this->writer(lock);
        if (!writer) {
            --working_;
            if (wanted_ > 0) --wanted_;
            // Whoever waits may now have to run the queue itself, or another worker takes it.
            finished_.notify_all();
            call_workers_for_queue(lock);
            return;
        }
    }
    while (writer && !queue_.empty() && working_ <= wanted_) {
        Task* task = queue_.front();
        queue_.pop_front();
        lock.unlock();
        task->run(*writer);
        lock.lock();
        task->done_ = true;
        finished_.notify_all();
    }
    --working_;
    if (writer) writers_.push_back(std::move(writer));
}
