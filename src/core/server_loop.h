// The main thread's loop: heartbeats every config.interval seconds, one
// datagram per connection per pass, "ACK", "CMD" and "UPD" handling, and the
// system information refresh. Returns once g_running is false.
#pragma once

#include "config/config.h"
#include "protocol/kv_msg.h"

// out is the main thread's outgoing record, reused for every message.
void server_loop(const config& cfg, kv_msg& out);
