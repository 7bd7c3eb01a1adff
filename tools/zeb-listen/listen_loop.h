// The receive loop: one datagram socket, and with --prometheus the HTTP
// server, in one wait. Each datagram is decoded, printed, answered like a
// server would, and handed to the metrics store. Main thread only; it
// blocks in the wait and in writes to standard output.
#pragma once

#include "listen_options.h"

// SIGINT and SIGTERM end run() with status 0, also while a write to a stalled
// standard output waits.
void listen_install_stop_signals();

// Opens the sockets and runs until a stop signal, --count or --timeout.
// Returns the exit status: 1 when a socket cannot be opened, the output
// cannot be written or the wait fails.
int listen_run(const listen_options& opt);
