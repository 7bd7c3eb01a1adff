// The receiver's clocks. Any thread; no allocation.
#pragma once

#include <ctime>

#include "platform/clock.h"
#include "prometheus.h"

// Monotonic seconds: deadlines and silences, unmoved by clock changes.
inline double mono_seconds() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

inline prom_time prom_now() {
    return {mono_seconds(), clock_now()};
}
