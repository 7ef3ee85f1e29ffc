// pool_test.cpp -- the bounded pool: jobs go to idle threads first, then wait in the
// queue up to its bound, and every job taken runs.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "pool.h"

namespace {

// Jobs that hold their thread until released.
struct Gate {
    std::mutex mu;
    std::condition_variable cv;
    bool open = false;
    int waiting = 0;

    void hold() {
        std::unique_lock<std::mutex> lock(mu);
        ++waiting;
        cv.notify_all();
        cv.wait(lock, [&] { return open; });
    }
    void awaitHeld(int n) {
        std::unique_lock<std::mutex> lock(mu);
        cv.wait(lock, [&] { return waiting >= n; });
    }
    void release() {
        std::lock_guard<std::mutex> lock(mu);
        open = true;
        cv.notify_all();
    }
};

TEST(BoundedPoolTest, BusyThreadsThenAFullQueueRefuseAndEveryTakenJobRuns) {
    BoundedPool* pool = new BoundedPool(2, 3);  // its threads live on, as in the node
    Gate gate;
    std::atomic<int> ran{0};
    auto job = [&] {
        gate.hold();
        ++ran;
    };
    ASSERT_TRUE(pool->submit(job));
    ASSERT_TRUE(pool->submit(job));
    gate.awaitHeld(2);  // both threads busy: what comes now waits in the queue
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(pool->submit(job)) << i;
    EXPECT_FALSE(pool->submit(job)) << "the queue is full";
    gate.release();
    for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
         ran < 5 && std::chrono::steady_clock::now() < until;)
        std::this_thread::yield();
    EXPECT_EQ(ran.load(), 5);

    // Idle again: jobs handed to waiting threads, many times over, all run.
    std::atomic<int> more{0};
    for (int i = 0; i < 2000; ++i) {
        while (!pool->submit([&] { ++more; })) std::this_thread::yield();
    }
    for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
         more < 2000 && std::chrono::steady_clock::now() < until;)
        std::this_thread::yield();
    EXPECT_EQ(more.load(), 2000);
}

}  // namespace
