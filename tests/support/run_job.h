// Runs one monitor job to its end, as the monitor thread would, for tests
// and benchmarks: begin, the set's waits and advances until it is over or
// the set's stop comes, then its report. The caller's thread.
#pragma once

#include <memory>

#include "config/config.h"
#include "monitors/monitor_job.h"
#include "monitors/monitors.h"
#include "platform/child_set.h"
#include "platform/stop_event.h"
#include "protocol/kv_msg.h"

// In the caller's set, whose stop (if any) ends the run. True when msg holds
// a report; false when there was nothing to send or the stop came.
inline bool run_job(monitor_job& job, const config& cfg, kv_msg& msg, child_set& set) {
    return monitor_job_run(job, set, cfg, msg);
}

// In a set of its own watching stop (null: none).
inline bool run_job(monitor_job& job, const config& cfg, kv_msg& msg,
                    const stop_event* stop = nullptr) {
    child_set set(stop, 8);
    return monitor_job_run(job, set, cfg, msg);
}

// A fresh job of type Job run once in set: the form of the old one-shot
// entry points (a job is too big for the stack).
template <typename Job>
bool run_job(const config& cfg, kv_msg& msg, child_set& set) {
    auto job = std::make_unique<Job>();
    return monitor_job_run(*job, set, cfg, msg);
}
