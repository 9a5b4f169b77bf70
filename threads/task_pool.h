// task_pool.h - one set of threads for every piece of work of a run that goes on beside the
// caller (the walk's workers and the helpers of their large entries, the compressor, update's
// comparisons): tasks wait in one queue, and threads are started as tasks need them, up to
// the number asked for, so that work which overlaps never runs more threads than that.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <vector>

#include "thread_group.h"

class TaskPool {
public:
    class Tasks;

    // At most `threads` threads, 0 for one per processor; none is started before a task
    // needs it, and one that cannot be started is done without.
    explicit TaskPool(unsigned threads);
    // Every Tasks of the pool must have gone before it.
    ~TaskPool();
    TaskPool(const TaskPool&) = delete;
    TaskPool& operator=(const TaskPool&) = delete;

    std::size_t most_threads() const { return limit_; }

    // Ends every thread that has no task to run or to take from the queue, and waits for
    // them: their stacks are given back. Threads are started again as tasks need them.
    void end_idle_threads();

private:
    struct Queued {
        Tasks* owner;
        std::function<void()> task;
    };

    bool hand_over(Tasks& owner, std::function<void()>& task, bool only_at_once);
    bool start_thread_locked();
    void take_back(Tasks& owner);
    void wait_running(Tasks& owner, std::size_t most);
    void work(std::size_t index);

    std::size_t limit_;
    std::mutex mutex_;
    std::condition_variable queued_;
    std::condition_variable returned_;
    std::deque<Queued> queue_;
    std::size_t idle_ = 0;
    std::size_t live_ = 0;    // threads started and not ended
    std::size_t ending_ = 0;  // idle threads asked to end
    std::vector<std::size_t> ended_;  // the indices of threads that ended, still to be joined
    bool no_more_threads_ = false;  // a start failed: the threads running are all there are
    bool stopping_ = false;
    ThreadGroup threads_;
};

// The tasks one user hands to the pool. When it goes (or on take_back()) the tasks not begun
// are dropped and those running waited for, so nothing of the user's runs after it.
class TaskPool::Tasks {
public:
    explicit Tasks(TaskPool& pool) : pool_(pool) {}
    ~Tasks() { take_back(); }
    Tasks(const Tasks&) = delete;
    Tasks& operator=(const Tasks&) = delete;

    // Queues `task` for a thread of the pool. False when the pool has no thread and can start
    // none: the task is not queued, and the caller does the work itself.
    bool submit(std::function<void()> task) { return pool_.hand_over(*this, task, false); }
    // Runs `task` on a thread of the pool from now on, one idle or started for it: for a task
    // that runs as long as its user wants. False, the task not queued, when there is none.
    bool start(std::function<void()> task) { return pool_.hand_over(*this, task, true); }
    // Runs `task` on a thread of the pool, or here when there is none.
    void run(std::function<void()> task);
    void take_back() { pool_.take_back(*this); }
    // Waits until at most `most` of these tasks are queued or running.
    void wait_running(std::size_t most) { pool_.wait_running(*this, most); }
    std::size_t most_threads() const { return pool_.most_threads(); }

private:
    friend class TaskPool;
    TaskPool& pool_;
    std::size_t running_ = 0;  // guarded by the pool's mutex
};
