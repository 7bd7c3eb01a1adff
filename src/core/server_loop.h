// The main thread's loop: heartbeats every config.interval seconds on the
// monotonic clock (every second when the interval is 0 or less), one datagram
// per connection per pass, "ACK", "CMD" and "UPD" handling, and the system
// information refresh, at most one a second. Server commands run beside it
// (command_queue.h) and, as process 1, orphans are reaped (orphans.h); its
// one wait watches the sockets, the running command, the server lookups
// (server_lookups.h) and the stop signal.
// Returns once g_running is false: a stop signal ends its wait at once
// (g_stop_signal), and the running command is killed. Main thread only.
#pragma once

#include <span>

#include "config/config.h"
#include "protocol/kv_msg.h"

// out is the main thread's outgoing record, reused for every message; hosts
// are the host arguments in the order conns_open took them.
void server_loop(const config& cfg, kv_msg& out, std::span<const char* const> hosts);
