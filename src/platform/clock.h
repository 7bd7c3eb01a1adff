// Wall-clock helpers.
#pragma once

#include <ctime>

// The real-time clock as seconds since the epoch, nanoseconds as the fraction.
inline double clock_now() {
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}
