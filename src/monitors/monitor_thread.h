// The monitor thread: runs the six monitor jobs on their intervals, on the
// monotonic clock, sleeping until the next one is due, and sends every
// report itself. df, ping and the check commands run in the thread's set of
// children while the other monitors go on. Started once by the main thread
// after the first system information report; stopped by monitor_stop, which
// the main thread calls at shutdown. zeb -T runs one pass on the same kind of
// thread (monitor_start_once).
#pragma once

#include <thread>

#include "config/config.h"
#include "platform/stop_event.h"
#include "protocol/conn.h"

struct monitor_args {
    conn* primary;      // g_conns[0]
    const config* cfg;  // read-only from the thread's start on
};

// Asked by the main thread at shutdown. The thread hands it to its set of
// children, whose every wait returns it (the children's groups are then
// killed and reaped), and every job under way is stopped. It is never
// honoured inside conn_send, so no conn.lock is ever left held.
extern stop_event g_monitor_stop;

// The thread's body: the CPU and network baselines, a second later the first
// pass, then the passes until the stop.
void monitor_thread(monitor_args* args);

// Runs every monitor once, one after the other in the order of a pass, and
// sends each report on c (zeb -T, on a connection with a sink): the CPU and
// network baselines first, the pass a second later, so that the CPU share and
// the network growth cover that second; ping and the checks only when they
// have hosts or commands. Returns once the last is over, or soon after stop
// is requested (its children are then killed).
void monitor_run_once(conn& c, const config& cfg, const stop_event& stop);

// Start the thread with monitor_thread, or with monitor_run_once on
// g_monitor_stop, named "zeb-monitor", and SIGTERM, SIGINT and SIGHUP
// blocked in it, so that a signal always interrupts the main thread's wait. False (and ERROR "cannot
// start monitor thread: <reason>") when the thread cannot be created. Main
// thread, once per process.
bool monitor_start(std::thread& thread, monitor_args* args);
bool monitor_start_once(std::thread& thread, monitor_args* args);

// Blocks until the thread has ended by itself (true) or signal is requested
// (false). Main thread.
bool monitor_wait(const stop_event& signal);

// Requests the stop and joins the thread once it has ended, waiting at most
// a second. False when it is still there then: WARN "monitor thread did not
// stop; exiting", the thread is left behind (detached), and the caller must
// end the process without running static destructors. True for a thread
// that never started.
bool monitor_stop(std::thread& thread);
