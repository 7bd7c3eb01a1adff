// One child run to its end: a thin wrapper over a child_set of one, for
// callers that have nothing else to watch while the child runs. Either
// thread may call it; it blocks until the child has ended, was killed, or
// was given up after SIGKILL (see child_set.h), and allocates the set's few
// hundred bytes.
#pragma once

#include <cstddef>

#include "platform/child_set.h"
#include "platform/stop_event.h"

// Runs the child, keeping the first cap bytes of its standard output in out
// (spec.out, spec.cap and spec.lines are ignored); what it writes past cap is
// not read: the pipe is closed. out is not terminated; callers that want text
// pass cap one less than their buffer. The stop, when given, kills the group.
child_result child_run(const child_spec& spec, char* out, size_t cap,
                       const stop_event* stop = nullptr);
