// pool.h - worker threads that write entries, each with its own EntryWriter.
//
// The walk hands over tasks in table order and waits for them in the same order; a pool
// without threads runs each task as it is handed over, which is the one-at-a-time run.
#pragma once

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "entry.h"

class WorkerPool {
public:
    class Task {
    public:
        virtual ~Task() = default;
        virtual void run(EntryWriter& writer) = 0;
        // In place of run, when the worker had no memory for a writer of its own.
        virtual void fail_for_memory() = 0;

    private:
        friend class WorkerPool;
        bool submitted_ = false;  // a task never submitted counts as done
        bool done_ = false;       // guarded by the pool's mutex
    };

    // Starts `threads` workers, or as many as the system allows; with none, submit runs the
    // task itself.
    explicit WorkerPool(unsigned threads);
    // Runs what is still queued, then stops the workers.
    ~WorkerPool();
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    // `task` must stay alive until wait() has returned for it.
    void submit(Task& task);
    // Runs `task` on the calling thread, as submit does without workers.
    void run_here(Task& task);
    void wait(Task& task);
    bool done(Task& task);

    std::size_t threads() const { return workers_.size(); }

private:
    void work();

    std::mutex mutex_;
    std::condition_variable queued_;
    std::condition_variable finished_;
    std::deque<Task*> queue_;
    std::size_t idle_ = 0;  // workers waiting for a task
    bool stopping_ = false;
    EntryWriter inline_writer_;
    std::vector<std::thread> workers_;
};
