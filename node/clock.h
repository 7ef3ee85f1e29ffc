// clock.h -- the node's two clocks: Unix time read from the wall clock (what records
// and replies show), and the monotonic clock that every age is measured on.
#pragma once

#include <chrono>
#include <cstdint>

using WallTime = std::chrono::system_clock::time_point;

inline int64_t unixNanos(WallTime t = std::chrono::system_clock::now()) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}
// Whole seconds, the fraction dropped (toward the past): outbox times, status replies.
inline int64_t unixSeconds(WallTime t = std::chrono::system_clock::now()) {
    return std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
}
// Seconds with their fraction: what "ts", "seenTs" and "last_seen" hold.
inline double unixTs(WallTime t) { return static_cast<double>(unixNanos(t)) / 1e9; }
inline double nowTs() { return unixTs(std::chrono::system_clock::now()); }

// A moment as both clocks saw it: ages are measured on the monotonic clock, and the
// wall-clock reading is what is shown as Unix seconds.
struct Stamp {
    std::chrono::steady_clock::time_point mono;
    WallTime wall;
};
inline Stamp stampNow() { return Stamp{std::chrono::steady_clock::now(), std::chrono::system_clock::now()}; }
inline int64_t stampUnixSeconds(const Stamp& s) { return unixSeconds(s.wall); }
