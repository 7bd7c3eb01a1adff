// The monitor thread: runs the six monitors on their intervals, on the
// monotonic clock, sleeping until the next one is due. df, ping and the check
// commands run in the thread's set of children while the other monitors go
// on. Started once by the main thread after the first system information
// report; stopped by monitor_stop, which the main thread calls at shutdown.
#pragma once

#include <thread>

#include "config/config.h"
#include "platform/stop_event.h"
#include "protocol/conn.h"

struct monitor_args {
    conn* primary;      // g_conns[0]
    const config* cfg;  // read-only from the thread's start on
};

// Asked by the main thread at shutdown. The thread hands it to the monitors
// and honours it at its blocking points: the wait between runs (which also
// watches the children: their groups are killed and reaped) and the CPU
// monitor's first one-second sample gap. It is never honoured inside
// conn_send, so no conn.lock is ever left held.
extern stop_event g_monitor_stop;

// The thread's body.
void monitor_thread(monitor_args* args);

// Runs every monitor once, one after the other in the order of a pass, and
// sends each report on c (zeb -T, on a connection with a sink): the CPU
// monitor with its two samples a second apart, the network monitor a second
// after its baseline so that its growth shows; ping and the checks only when
// they have hosts or commands. Returns once the last is over, or soon after
// stop is requested (its children are then killed). Instead of the monitor
// thread, on one thread; blocks for a second or two plus df, ping and checks.
void monitor_run_once(conn& c, const config& cfg, const stop_event& stop);

// Starts the thread with SIGTERM, SIGINT and SIGHUP blocked in it, so that a
// signal always interrupts the main thread's wait. False (and an ERROR line)
// when the thread cannot be created.
bool monitor_start(std::thread& thread, monitor_args* args);

// Requests the stop and joins; does nothing for a thread that never started.
void monitor_stop(std::thread& thread);
