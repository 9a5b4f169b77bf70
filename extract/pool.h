// pool.h - the workers that write entries beside a walk, each with its own EntryWriter, as
// tasks of one TaskPool.
//
// The walk hands over tasks in table order and waits for them in the same order; a pool
// without workers runs each task as it is handed over, which is the one-at-a-time run. The
// rules that make N workers give what one gives are the walk's (walk.h).
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "entry.h"
#include "parallel_inflate.h"
#include "task_pool.h"

// The pool has a thread for each worker, started when first needed. A worker is a task of
// the pool while tasks are queued; once the queue is empty it ends, its thread goes back to
// the pool idle and its writer is kept for the next worker. Each worker's writer is offered
// the places of the workers not at work, while nothing is queued, for the helpers of a large
// entry: the helpers are tasks of the same pool, so the workers and every entry's helpers
// together never run on more threads than the workers asked for. A place lent is not a
// worker's until it is given back, and a task queued with no place free calls the helpers back.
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

    // Up to `threads` workers at once; with none, submit runs the task itself.
    explicit WorkerPool(unsigned threads);
    // Runs what is still queued, then waits for the workers.
    ~WorkerPool();
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    // `task` must stay alive until wait() has returned for it.
    void submit(Task& task);
    // Runs `task` on the calling thread, as submit does without workers.
    void run_here(Task& task);
    void wait(Task& task);
    bool done(Task& task);

    // Workers the pool may still run at once. A worker without memory for its writer hands
    // its task back and its place goes; when the system starts no thread for the first, none
    // is left. Without workers the calling thread runs what is queued while it waits.
    std::size_t workers();
    // Lets at most `keep` workers run, waits for the others to end, and gives back the
    // writers beyond `keep` and the stacks of the pool's idle threads.
    void shrink(std::size_t keep);

    // On from the start: the places of the workers not at work are lent to the entries in
    // flight. Off, every helper is called back and no place is lent.
    void lend_idle_workers(bool lend);

private:
    unsigned take(unsigned fewest, unsigned most) override;
    void give_back(unsigned count) override;
    bool wanted_back() override;
    TaskPool* threads() override { return &pool_; }

    void call_workers(std::unique_lock<std::mutex>& lock, std::size_t count);
    void call_workers_for_queue(std::unique_lock<std::mutex>& lock);
    void work();
    std::unique_ptr<EntryWriter> writer(std::unique_lock<std::mutex>& lock);
    bool take_over(std::unique_lock<std::mutex>& lock);

    std::mutex mutex_;
    std::condition_variable finished_;
    std::deque<Task*> queue_;
    std::size_t working_ = 0;  // workers handed to the pool that have not ended
    std::size_t calling_ = 0;  // of them, those not yet begun
    std::size_t wanted_ = 0;   // workers allowed at once
    std::size_t lent_ = 0;     // places lent to helpers: no worker takes them
    bool lending_ = true;
    bool stopping_ = false;
    // The writers of the workers that ended, for the next ones; room is kept for every writer
    // the pool may make, so that a worker giving its writer back allocates nothing.
    std::vector<std::unique_ptr<EntryWriter>> writers_;
    EntryWriter inline_writer_;
    TaskPool pool_;
    TaskPool::Tasks workers_;
};
