// The clocks: the wall clock for what reports carry, the monotonic clock for
// every schedule, deadline and wait, and the boot clock for the uptime. Every
// reading of any of them goes through here. Any thread; nothing blocks or allocates.
#pragma once

#include <cstdint>
#include <ctime>

// The real-time clock as the system gives it.
inline struct timespec clock_now_ts() {
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return ts;
}

// The real-time clock as seconds since the epoch, nanoseconds as the fraction.
inline double clock_now() {
    struct timespec ts = clock_now_ts();
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// The real-time clock in nanoseconds since the epoch: the scale of the
// kernel's receive timestamps.
inline int64_t clock_now_ns() {
    struct timespec ts = clock_now_ts();
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// The monotonic clock in nanoseconds: it never steps when the wall clock does.
inline int64_t clock_mono_ns() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// The monotonic clock in milliseconds.
inline int64_t clock_mono_ms() {
    return clock_mono_ns() / 1000000;
}

// The monotonic clock in seconds, nanoseconds as the fraction.
inline double clock_mono_s() {
    return static_cast<double>(clock_mono_ns()) * 1e-9;
}

// Whole seconds since boot, suspend included: the first figure of
// /proc/uptime (time namespaces included), read from the vDSO instead of a
// file.
inline long long clock_boot_s() {
    struct timespec ts;
    clock_gettime(CLOCK_BOOTTIME, &ts);
    return static_cast<long long>(ts.tv_sec);
}
