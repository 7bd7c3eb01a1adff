// The reports. Each monitor builds its own record and sends it as "PLG" on
// the connection it is given. All but plugin_os_info run on the monitor
// thread only; plugin_os_info runs on the main thread. A stop that has been
// requested keeps any report from being sent.
#pragma once

#include <poll.h>

#include <span>

#include "config/config.h"
#include "platform/child_set.h"
#include "platform/stop_event.h"
#include "protocol/conn.h"
#include "protocol/kv_msg.h"

void plugin_os_info(conn& c, const config& cfg);
// The first run waits one second between its two samples, or less on the stop.
void plugin_cpu_monitor(conn& c, const stop_event& stop);
void plugin_memory_monitor(conn& c, const stop_event& stop);
void plugin_network_monitor(conn& c, const config& cfg, const stop_event& stop);

// A monitor whose work runs in children of the monitor thread's set: begun,
// then advanced after each round of the set until its children all have
// results, then turned into its report. Meanwhile the thread goes on with
// the other monitors. One run at a time per object; monitor thread only.
class monitor_job {
  public:
    virtual ~monitor_job() = default;
    // Starts the run's children (logging why one cannot start); false when
    // the run is over already, with nothing to report.
    virtual bool begin(child_set& set, const config& cfg) = 0;
    // Takes the results that have come and starts what may start now; true
    // once the run is over.
    virtual bool advance(child_set& set, const config& cfg) = 0;
    // What else the run waits on between two advances: descriptors of its
    // own, at most fds.size() (returns how many it filled in), and in
    // timeout_ms the longest the thread may sleep before advance() is due
    // again (-1: no limit of its own). A run whose work is all in children
    // keeps this default.
    virtual int watch(std::span<pollfd> fds, int& timeout_ms) {
        (void)fds;
        timeout_ms = -1;
        return 0;
    }
    // The report of a run that is over; false when there is nothing to send
    // (the run was stopped, failed or found nothing).
    virtual bool report(kv_msg& msg, const config& cfg) = 0;
};

// Runs one whole run and blocks until it is over (for tests and one-off
// callers). False when there is nothing to send.
bool monitor_job_run(monitor_job& m, child_set& set, const config& cfg, kv_msg& msg);

// Sends a finished report and logs "sent <plugin>" at DEBUG, unless the stop
// has been requested: a report cut short is never sent.
void monitor_send(conn& c, kv_msg& msg, const char* plugin, const stop_event& stop);

// The monitor thread's one record, reused by every report: the monitors run
// one after the other, and a record is too big for any stack. Monitor thread
// only.
inline kv_msg& monitor_record() {
    static kv_msg msg;
    return msg;
}

// At start: one WARN for each monitor whose configured list cannot fit in one
// report ("ping_monitor: 32 hosts configured, 14 fit in one report"). Main
// thread, before the monitor thread starts.
void monitors_check_config(const config& cfg);
