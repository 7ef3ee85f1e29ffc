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
    Idle* to = nullptr;
    {
        MutexLock lock(mu_);
        if (!startThreadsHeld()) return false;
        if (!idle_.empty()) {
            to = idle_.back();
            idle_.pop_back();
            to->job = std::move(job);
        } else {
            if (jobs_.size() >= cap_) return false;
            jobs_.push_back(std::move(job));
        }
    }
    if (to) {  // (an Idle lives as long as its thread: for ever)
        to->given.store(1, std::memory_order_release);
        to->given.notify_one();
    }
    return true;
}

void BoundedPool::run() {
    Idle self;
    for (;;) {
        std::function<void()> job;
        bool idle = false;
        {
            MutexLock lock(mu_);
            if (!jobs_.empty()) {
                job = std::move(jobs_.front());
                jobs_.pop_front();
            } else {
                idle_.push_back(&self);
                idle = true;
            }
        }
        if (idle) {
            self.given.wait(0, std::memory_order_acquire);
            self.given.store(0, std::memory_order_relaxed);
            job = std::move(self.job);
            self.job = nullptr;
        }
        try {
            job();
        } catch (...) {
            // Jobs catch their own failures; nothing may end a pool thread.
        }
    }
}
