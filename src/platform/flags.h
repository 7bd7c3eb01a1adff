// Process-wide run flags. Written by the signal handler (either thread may
// run it), read by the server loop and the monitor thread without a lock.
#pragma once

#include <atomic>

#include "platform/stop_event.h"

extern std::atomic<bool> g_running;  // cleared by SIGTERM, SIGINT, SIGHUP
extern std::atomic<bool> g_restart;  // set by SIGHUP: re-execute after shutdown
// Requested whenever g_running is cleared, so that the server loop's wait on
// its descriptor ends at once instead of at its timeout.
extern stop_event g_stop_signal;

static_assert(std::atomic<bool>::is_always_lock_free, "flags are written by a signal handler");
