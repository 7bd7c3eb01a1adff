// Starts every child process of the agent: server commands, df, ping and
// check commands. A child runs in a process group of its own so that a stop
// or a timeout can kill all of it; it is always reaped before child_run
// returns, so no zombie is left behind. Either thread may call it; it blocks
// until the child has ended or was killed.
#pragma once

#include <cstddef>

#include "platform/stop_event.h"

struct child_spec {
    const char* shell_command = nullptr;  // run as /bin/sh -c shell_command ...
    const char* const* argv = nullptr;    // ... or this program, looked up in PATH, no shell
    bool stderr_to_null = false;          // otherwise stderr is the agent's own
    int timeout_s = 0;                    // kill the group after this long; 0 or less: no limit
    const stop_event* stop = nullptr;     // kill the group when this is requested
};

struct child_result {
    bool started = false;    // false: nothing ran, status is meaningless
    bool timed_out = false;  // killed because timeout_s passed
    bool stopped = false;    // killed because the stop was requested
    int status = 0;          // wait status as waitpid gives it
    size_t len = 0;          // bytes of standard output stored in out
};

// Runs the child, reading its standard output into out until cap bytes have
// come or the output ends (one bounded read, as fread on a pipe would); the
// rest is not read: the pipe is closed and the child waited for. out is not
// terminated; callers that want text pass cap one less than their buffer.
child_result child_run(const child_spec& spec, char* out, size_t cap);
