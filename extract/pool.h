// pool.h - the workers that write entries beside a walk, each with its own EntryWriter, on
// the threads of a TaskPool.
//
// The walk hands over tasks in table order and waits for them in the same order; a pool
// without threads runs each task as it is handed over, which is the one-at-a-time run (walk.h
// says what keeps a run with threads equal to it).
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "entry.h"
#include "parallel_inflate.h"
#include "task_pool.h"
#include "thread_group.h"

// Each worker's writer is offered the idle workers as helper threads for a large entry while
// nothing is queued: a lent worker takes no task until it is given back, and a task queued
// with only lent workers idle calls one back.
class WorkerPool : private HelperOffer {
public:
    class Task {
    public:
        virtual ~Task() = default;
        virtual void run(EntryWriter& writer) = 0;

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

    // Workers still working; a worker without memory for its writer hands its task back and
    // stops, and once none is left the calling thread runs what is queued while it waits.
    std::size_t workers();
    // Stops all workers but `keep` once they are idle, and waits for them: their writers and
    // their threads' stacks are given back.
    void shrink(std::size_t keep);

    // On from the start: idle workers are lent to the entries in flight. Off, every lent one
    // is called back and none is lent.
    void lend_idle_workers(bool lend);

private:
    unsigned take(unsigned fewest, unsigned most) override;
    void give_back(unsigned count) override;
    bool wanted_back() override;

    void work(std::size_t index);
    bool take_over(std::unique_lock<std::mutex>& lock);

    std::mutex mutex_;
    std::condition_variable queued_;
    std::condition_variable finished_;
    std::deque<Task*> queue_;
    std::size_t idle_ = 0;   // workers waiting for a task
    std::size_t live_ = 0;   // workers that have not stopped
    std::size_t wanted_ = 0; // workers allowed to go on
    std::size_t lent_ = 0;   // idle workers lent out: they take no task
    bool lending_ = true;
    bool stopping_ = false;
    EntryWriter inline_writer_;
    TaskPool pool_;
    // Each worker is a task of its own on a thread of the pool, for as long as it works.
    std::vector<std::unique_ptr<TaskPool::Tasks>> workers_;
};
