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
            to->given = true;
        } else {
            if (jobs_.size() >= cap_) return false;
            jobs_.push_back(std::move(job));
        }
    }
    if (to) to->cv.notify_one();  // (an Idle lives as long as its thread: for ever)
    return true;
}

void BoundedPool::run() {
    Idle self;
    for (;;) {
        std::function<void()> job;
        {
            MutexLock lock(mu_);
            if (!jobs_.empty()) {
                job = std::move(jobs_.front());
                jobs_.pop_front();
            } else {
                idle_.push_back(&self);
                while (!self.given) self.cv.wait(lock);
                self.given = false;
                job = std::move(self.job);
                self.job = nullptr;
            }
        }
        try {
            job();
        } catch (...) {
            // Jobs catch their own failures; nothing may end a pool thread.
        }
    }
}
