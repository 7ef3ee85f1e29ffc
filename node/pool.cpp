// pool.cpp -- the bounded pool (pool.h). Its threads are detached and live as long as
// the process: pools are made once and never destroyed.
#include "pool.h"

#include <thread>

bool BoundedPool::startThreads() {
    MutexLock lock(mu_);
    return startThreadsHeld();
}

bool BoundedPool::startThreadsHeld() {
    while (started_ < threads_) {
        try {
            std::thread([this] { run(); }).detach();
        } catch (...) {
            break;
        }
        ++started_;
    }
    return started_ > 0;
}

bool BoundedPool::submit(std::function<void()> job) {
    {
        MutexLock lock(mu_);
        if (jobs_.size() >= cap_ || !startThreadsHeld()) return false;
        jobs_.push_back(std::move(job));
    }
    cv_.notify_one();
    return true;
}

void BoundedPool::run() {
    for (;;) {
        std::function<void()> job;
        {
            MutexLock lock(mu_);
            while (jobs_.empty()) cv_.wait(lock);
            job = std::move(jobs_.front());
            jobs_.pop_front();
        }
        try {
            job();
        } catch (...) {
            // Jobs catch their own failures; nothing may end a pool thread.
        }
    }
}
