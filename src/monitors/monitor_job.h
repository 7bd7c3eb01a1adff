// The one shape of a monitor's run. Every monitor (CPU, memory, disk,
// network, ping, check commands) is a job that its driver (the monitor
// thread, zeb -T, a test) begins, advances after each wait of the set until
// it is over, and turns into its report; the driver alone sends it. While a
// job waits (on its children, its own descriptors or a time of its own), the
// thread goes on with the others. One run at a time per object; the driver's
// thread only. Nothing here blocks: a job never waits by itself.
#pragma once

#include <poll.h>

#include <span>

#include "config/config.h"
#include "platform/child_set.h"
#include "protocol/kv_msg.h"

class monitor_job {
  public:
    virtual ~monitor_job() = default;
    // Starts the run, its children among it (logging why one cannot start);
    // false when the run is over already, with nothing to report.
    virtual bool begin(child_set& set, const config& cfg) = 0;
    // Takes what has come and starts what may start now; true once the run
    // is over.
    virtual bool advance(child_set& set, const config& cfg) = 0;
    // What else the run waits on between two advances: descriptors of its
    // own, at most fds.size() (returns how many it filled in), and in
    // timeout_ms the longest the driver may wait before advance() is due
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
    // The stop came while the run was under way: the set has killed its
    // children, and the job lets go of what else it holds. Neither advance()
    // nor report() follows; the next begin() starts afresh.
    virtual void stop(child_set& set) { (void)set; }
};
