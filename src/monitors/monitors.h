// What the monitors share: the job interface (monitor_job.h), the run helper
// that drives one job to its end, the sending of a finished report, and the
// check of the configured lists at start. Every report but os_info is sent by
// the monitor thread (or zeb -T in its place) through monitor_send; no monitor
// sends by itself. plugin_os_info runs on the main thread. A stop that has
// been requested keeps any report from being sent.
#pragma once

#include "config/config.h"
#include "monitors/monitor_job.h"
#include "platform/child_set.h"
#include "platform/stop_event.h"
#include "protocol/conn.h"
#include "protocol/kv_msg.h"

void plugin_os_info(conn& c, const config& cfg);

// Runs one whole run of m in set, blocking until it is over or the set's stop
// comes; then m.stop() ends it and the result is false, as it is when there
// is nothing to send. msg holds the report on true. The caller's thread,
// which owns set.
bool monitor_job_run(monitor_job& m, child_set& set, const config& cfg, kv_msg& msg);

// Sends a finished report and logs "sent <plugin>" at DEBUG, unless the stop
// has been requested: a report cut short is never sent. Takes c's lock inside
// conn_send.
void monitor_send(conn& c, kv_msg& msg, const char* plugin, const stop_event& stop);

// The monitor thread's one record, reused by every report: the monitors run
// one after the other, and a record is too big for any stack. Monitor thread
// only (or zeb -T's, which runs in its place).
inline kv_msg& monitor_record() {
    static kv_msg msg;
    return msg;
}

// At start: one WARN for each monitor whose configured list cannot fit in one
// report ("ping_monitor: 32 hosts configured, 14 fit in one report"), and
// one for each check that reports under a suffixed key (checks.h). Main
// thread, before the monitor thread starts.
void monitors_check_config(const config& cfg);
