// The threads beside a run: the pool's long tasks each hold a thread of their own, idle threads
// end when asked and their stacks go back to the system, and the walk's workers and the
// helpers of their large entries are tasks of one pool, whose threads go back when the walk
// shrinks it.
#include <gtest/gtest.h>
#include <dirent.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <set>
#include <thread>

#include "pool.h"
#include "task_pool.h"

namespace {

// The threads of this process, as the system counts them.
int process_threads() {
    int count = 0;
    if (DIR* tasks = ::opendir("/proc/self/task")) {
        while (const dirent* task = ::readdir(tasks)) count += task->d_name[0] != '.';
        ::closedir(tasks);
    }
    return count;
}

// The threads of this process before a test starts its own: one thread is started and joined
// first, since a sanitizer's run-time starts a thread of its own beside the first one, and the
// fewest counted over some milliseconds, since a joined thread (this one, or an earlier test's)
// may still be counted for a moment while the system reaps it.
int threads_before() {
    std::thread([] {}).join();
    int count = process_threads();
    for (int i = 0; i < 20; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        count = std::min(count, process_threads());
    }
    return count;
}

// The threads of this process once `expected` are left, or after some seconds however many
// there are: a joined thread may still be counted for a moment while the system reaps it.
int threads_left(int expected) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    int count = process_threads();
    while (count > expected && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        count = process_threads();
    }
    return count;
}

// Held until opened; counts who is inside.
class Gate {
public:
    void pass() {
        std::unique_lock<std::mutex> lock(mutex_);
        ++inside_;
        changed_.notify_all();
        changed_.wait(lock, [&] { return open_; });
        --inside_;
    }
    void wait_inside(int count) {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [&] { return inside_ == count; });
    }
    void open() {
        std::lock_guard<std::mutex> lock(mutex_);
        open_ = true;
        changed_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    int inside_ = 0;
    bool open_ = false;
};

TEST(TaskPool, LongTasksHoldAThreadEachAndIdleThreadsEndWhenAsked) {
    const int before = threads_before();
    TaskPool pool(3);
    TaskPool::Tasks tasks(pool);
    Gate gate;
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(tasks.start([&] { gate.pass(); })) << i;
    gate.wait_inside(3);  // each on a thread of its own, at once
    EXPECT_FALSE(tasks.start([] {})) << "a fourth thread past the pool's three";
    EXPECT_EQ(process_threads(), before + 3);

    gate.open();
    tasks.wait_running(0);
    EXPECT_EQ(process_threads(), before + 3);
    pool.end_idle_threads();
    EXPECT_EQ(threads_left(before), before);

    // Threads are started again for what comes later.
    std::atomic<bool> elsewhere{false};
    const std::thread::id here = std::this_thread::get_id();
    tasks.run([&] { elsewhere = std::this_thread::get_id() != here; });
    tasks.wait_running(0);
    EXPECT_TRUE(elsewhere);
}

// A task queued behind an idle thread's task is not ended with the idle threads.
TEST(TaskPool, EndingIdleThreadsLeavesTheQueueItsThreads) {
    TaskPool pool(2);
    TaskPool::Tasks tasks(pool);
    Gate gate;
    ASSERT_TRUE(tasks.start([&] { gate.pass(); }));
    ASSERT_TRUE(tasks.start([&] { gate.pass(); }));
    gate.wait_inside(2);
    std::atomic<int> ran{0};
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(tasks.submit([&] { ++ran; }));
    gate.open();
    pool.end_idle_threads();
    tasks.wait_running(0);
    for (int i = 0; i < 5 && ran < 5; ++i) tasks.run([&] { ++ran; });
    tasks.take_back();
    EXPECT_GE(ran.load(), 5);
}

struct Noted : WorkerPool::Task {
    std::thread::id on;
    void run(EntryWriter&) override { on = std::this_thread::get_id(); }
};

struct Held : WorkerPool::Task {
    Gate* gate = nullptr;
    void run(EntryWriter&) override { gate->pass(); }
};

// Threads are started as workers are called, up to the number asked for; shrinking ends the
// idle ones and lets fewer workers run.
TEST(WorkerPool, StartsThreadsAsNeededAndShrinkingGivesThemBack) {
    const int before = threads_before();
    WorkerPool pool(4);
    EXPECT_EQ(process_threads(), before) << "no thread before a task";
    Gate gate;
    Held held[7];
    for (Held& task : held) {
        task.gate = &gate;
        pool.submit(task);
    }
    gate.wait_inside(4);  // a queue this long calls every worker
    EXPECT_EQ(process_threads(), before + 4);
    gate.open();
    for (Held& task : held) pool.wait(task);
    EXPECT_EQ(process_threads(), before + 4) << "idle threads stay";

    pool.shrink(1);
    EXPECT_EQ(pool.workers(), 1u);
    EXPECT_LE(threads_left(before), before + 1) << "the idle threads end, the worker's may not yet be idle";
    Noted task;
    pool.submit(task);
    pool.wait(task);
    EXPECT_NE(task.on, std::this_thread::get_id());
    EXPECT_LE(process_threads(), before + 1);

    pool.shrink(0);
    EXPECT_EQ(threads_left(before), before);
    Noted alone;
    pool.submit(alone);
    pool.wait(alone);
    EXPECT_EQ(alone.on, std::this_thread::get_id()) << "without workers the calling thread writes";
}

// A worker's writer is offered the places of the other workers as helpers, which run as tasks
// of the workers' own pool: the worker and its helpers hold every thread the pool may run, a
// helper more finds none, and a task queued then calls a helper back and runs on its thread.
TEST(WorkerPool, HelpersAreTasksOfTheWorkersPool) {
    struct Lending : WorkerPool::Task {
        std::function<void(HelperOffer&)> body;
        void run(EntryWriter& writer) override { body(*writer.helpers_offered()); }
    };
    const int before = threads_before();
    WorkerPool pool(4);
    std::mutex mutex;
    std::set<std::thread::id> helper_threads;
    std::atomic<int> helping{0};
    std::atomic<bool> released{false};
    unsigned lent = 0;
    bool extra_started = true, pool_offered = false;
    int threads_while_helping = 0;
    struct Marked : Noted {
        std::atomic<bool> ran{false};
        void run(EntryWriter& writer) override {
            Noted::run(writer);
            ran = true;
        }
    } queued;
    Lending first;
    first.body = [&](HelperOffer& offer) {
        pool_offered = offer.threads() != nullptr;
        if (!pool_offered) return;
        TaskPool::Tasks helpers(*offer.threads());
        // The places of the three workers not at work, once a worker called for nothing has
        // ended.
        for (int tries = 0; tries < 2000 && lent < 3; ++tries) {
            offer.give_back(lent);
            lent = offer.take(3, 8);
            if (lent < 3) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        if (lent < 3) return;
        for (unsigned i = 0; i < lent; ++i)
            ASSERT_TRUE(helpers.start([&] {
                {
                    std::lock_guard<std::mutex> lock(mutex);
                    helper_threads.insert(std::this_thread::get_id());
                }
                ++helping;
                while (!offer.wanted_back() && !released) std::this_thread::sleep_for(std::chrono::milliseconds(1));
                offer.give_back(1);
                --helping;
            })) << i;
        while (helping < static_cast<int>(lent)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        extra_started = helpers.start([] {});
        threads_while_helping = process_threads();
        pool.submit(queued);
        while (!queued.ran) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        released = true;
        helpers.wait_running(0);
    };
    pool.submit(first);
    pool.wait(first);
    pool.wait(queued);
    ASSERT_TRUE(pool_offered);
    EXPECT_EQ(lent, 3u);
    EXPECT_FALSE(extra_started) << "a thread past the four asked for";
    EXPECT_EQ(threads_while_helping, before + 4);
    EXPECT_EQ(helper_threads.count(queued.on), 1u) << "the queued task ran on a helper's thread";
}

}  // namespace
