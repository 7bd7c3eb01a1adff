// The two clocks: the wall clock for what reports carry, the monotonic clock
// for every schedule, deadline and wait. Any thread; nothing blocks.
#pragma once

#include <cstdint>
#include <ctime>

// The real-time clock as seconds since the epoch, nanoseconds as the fraction.
inline double clock_now() {
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// The monotonic clock in milliseconds: it never steps when the wall clock does.
inline int64_t clock_mono_ms() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}
