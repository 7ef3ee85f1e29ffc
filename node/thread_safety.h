// thread_safety.h -- lock annotations that clang checks at compile time
// (-Wthread-safety), and the annotated mutex and scoped lock the node uses.
//
// The macros follow Abseil's names. Under clang they expand to its thread-safety
// attributes; elsewhere (g++, MinGW) to nothing, so they cost nothing and change
// nothing. std::mutex carries no annotation in libstdc++, so every mutex the analysis
// should see is a Mutex, held through a MutexLock.
#pragma once

#include <mutex>

#if defined(__clang__)
#define TOVRAK_THREAD_ATTR(x) __attribute__((x))
#else
#define TOVRAK_THREAD_ATTR(x)
#endif

#define CAPABILITY(x) TOVRAK_THREAD_ATTR(capability(x))
#define SCOPED_CAPABILITY TOVRAK_THREAD_ATTR(scoped_lockable)
#define GUARDED_BY(x) TOVRAK_THREAD_ATTR(guarded_by(x))
#define PT_GUARDED_BY(x) TOVRAK_THREAD_ATTR(pt_guarded_by(x))
#define ACQUIRED_BEFORE(...) TOVRAK_THREAD_ATTR(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) TOVRAK_THREAD_ATTR(acquired_after(__VA_ARGS__))
#define REQUIRES(...) TOVRAK_THREAD_ATTR(requires_capability(__VA_ARGS__))
#define REQUIRES_SHARED(...) TOVRAK_THREAD_ATTR(requires_shared_capability(__VA_ARGS__))
#define ACQUIRE(...) TOVRAK_THREAD_ATTR(acquire_capability(__VA_ARGS__))
#define RELEASE(...) TOVRAK_THREAD_ATTR(release_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) TOVRAK_THREAD_ATTR(try_acquire_capability(__VA_ARGS__))
#define EXCLUDES(...) TOVRAK_THREAD_ATTR(locks_excluded(__VA_ARGS__))
#define ASSERT_CAPABILITY(x) TOVRAK_THREAD_ATTR(assert_capability(x))
#define RETURN_CAPABILITY(x) TOVRAK_THREAD_ATTR(lock_returned(x))
#define NO_THREAD_SAFETY_ANALYSIS TOVRAK_THREAD_ATTR(no_thread_safety_analysis)

// A plain mutex the analysis can see.
class CAPABILITY("mutex") Mutex {
public:
    void lock() ACQUIRE() { m_.lock(); }
    void unlock() RELEASE() { m_.unlock(); }
    bool try_lock() TRY_ACQUIRE(true) { return m_.try_lock(); }

private:
    std::mutex m_;
};

// Holds a mutex for its scope. It is also BasicLockable (unlock, then lock again), so
// std::condition_variable_any can wait on it; the analysis takes the mutex as held
// throughout, which is what the code after the wait may assume.
template <class M>
class SCOPED_CAPABILITY ScopedLock {
public:
    explicit ScopedLock(M& m) ACQUIRE(m) : m_(m) { m_.lock(); }
    ~ScopedLock() RELEASE() {
        if (held_) m_.unlock();
    }
    ScopedLock(const ScopedLock&) = delete;
    ScopedLock& operator=(const ScopedLock&) = delete;

    void lock() ACQUIRE() {
        m_.lock();
        held_ = true;
    }
    void unlock() RELEASE() {
        held_ = false;
        m_.unlock();
    }

private:
    M& m_;
    bool held_ = true;
};

using MutexLock = ScopedLock<Mutex>;
