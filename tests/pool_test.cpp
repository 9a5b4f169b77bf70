// The threads beside a run: the pool's long tasks each hold a thread of their own, idle threads
// end when asked and their stacks go back to the system, and the walk's workers, which live
// on the pool, give theirs back when the walk shrinks them.
#include <gtest/gtest.h>
#include <dirent.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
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
// first, since a sanitizer's run-time starts a thread of its own beside the first one.
int threads_before() {
    std::thread([] {}).join();
    return process_threads();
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

TEST(WorkerPool, ShrinkingGivesTheWorkersThreadsBack) {
    const int before = threads_before();
    WorkerPool pool(4);
    if (pool.workers() < 4) GTEST_SKIP() << "the system would not start four threads";
    EXPECT_EQ(process_threads(), before + 4);

    pool.shrink(1);
    EXPECT_EQ(pool.workers(), 1u);
    EXPECT_EQ(threads_left(before + 1), before + 1);
    Noted task;
    pool.submit(task);
    pool.wait(task);
    EXPECT_NE(task.on, std::this_thread::get_id());

    pool.shrink(0);
    EXPECT_EQ(threads_left(before), before);
    Noted alone;
    pool.submit(alone);
    pool.wait(alone);
    EXPECT_EQ(alone.on, std::this_thread::get_id()) << "without workers the calling thread writes";
}

}  // namespace
