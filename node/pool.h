// pool.h -- a fixed set of threads over a bounded queue of jobs: the HTTP server's
// handler and stream pools, and the files unit's fetches.
#pragma once

#include <atomic>
#include <cstddef>
#include <deque>
#include <functional>
#include <vector>

#include "thread_safety.h"

class BoundedPool {
public:
    BoundedPool(size_t threads, size_t queue) : threads_(threads), cap_(queue) {}
    BoundedPool(const BoundedPool&) = delete;
    BoundedPool& operator=(const BoundedPool&) = delete;

    // Makes the threads still missing (a thread that cannot be made is tried again at
    // the next call): false when there is none at all.
    bool startThreads() EXCLUDES(mu_);
    // False when the queue is full, or no thread could be made: the job is not taken.
    // A job's failure is its own: nothing it throws ends a pool thread.
    bool submit(std::function<void()> job) EXCLUDES(mu_);

private:
    void run() EXCLUDES(mu_);
    bool startThreadsHeld() REQUIRES(mu_);

    // A thread with nothing to do, waiting to be handed a job: the job is set (under
    // mu_), then given (after mu_ is released, so that the woken thread never waits
    // for it), which wakes the thread straight from the futex it sleeps on.
    struct Idle {
        std::function<void()> job;
        std::atomic<int> given{0};  // 1: job is set (an int: futex-sized, waited on directly)
    };

    Mutex mu_;
    // The idle threads, the one that has waited least last: a job goes to it, whose
    // stack and CPU are still warm, and the others sleep on.
    std::vector<Idle*> idle_ GUARDED_BY(mu_);
    std::deque<std::function<void()>> jobs_ GUARDED_BY(mu_);  // waiting for a thread
    size_t started_ GUARDED_BY(mu_) = 0;
    const size_t threads_, cap_;
};
