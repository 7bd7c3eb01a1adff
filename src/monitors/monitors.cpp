#include "monitors/monitors.h"

#include "platform/log.h"

namespace {

// Descriptors that one job may ask its driver to watch besides its children.
constexpr size_t k_job_fds = 4;

}  // namespace

bool monitor_job_run(monitor_job& m, child_set& set, const config& cfg, kv_msg& msg) {
    msg.count = 0;
    if (!m.begin(set, cfg)) return false;
    while (!m.advance(set, cfg)) {
        pollfd fds[k_job_fds];
        int timeout_ms = -1;
        int n = m.watch(fds, timeout_ms);
        if (set.wait(std::span<pollfd>(fds, static_cast<size_t>(n)), timeout_ms) ==
            child_set::k_stopped) {
            m.stop(set);
            return false;
        }
    }
    return m.report(msg, cfg);
}

void monitor_send(conn& c, kv_msg& msg, const char* plugin, const stop_event& stop) {
    if (stop.requested()) return;
    conn_send(c, "PLG", msg);
    zeb_log(LOG_LVL_DEBUG, "sent %s", plugin);
}
