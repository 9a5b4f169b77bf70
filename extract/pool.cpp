// pool.cpp - the worker threads.
#include "pool.h"

#include <new>
#include <system_error>

WorkerPool::WorkerPool(unsigned threads) {
    for (unsigned i = 0; i < threads; ++i) {
        try {
            workers_.emplace_back([this] { work(); });
        } catch (const std::system_error&) {
            break;  // the workers started so far do the work
        } catch (const std::bad_alloc&) {
            break;  // likewise; with none, every entry is written on the calling thread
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
    bool wake;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Marked only once queued: a push that throws leaves a task nobody will run, and
        // waiting for it would never end.
        queue_.push_back(&task);
        task.submitted_ = true;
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
    // Made with the first task, so that a worker without memory for it still answers every
    // task it takes instead of ending the process.
    std::unique_ptr<EntryWriter> writer;
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        ++idle_;
        queued_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
        --idle_;
        if (queue_.empty()) return;
        Task* task = queue_.front();
        queue_.pop_front();
        lock.unlock();
        if (!writer) {
            try {
                writer = std::make_unique<EntryWriter>();
            } catch (const std::bad_alloc&) {
            }
        }
        if (writer) task->run(*writer);
        else task->fail_for_memory();
        lock.lock();
        task->done_ = true;
        finished_.notify_all();
    }
}
