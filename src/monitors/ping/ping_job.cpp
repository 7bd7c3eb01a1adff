#include "monitors/ping/ping_job.h"

#include <algorithm>
#include <cstring>

#include "platform/clock.h"
#include "platform/log.h"

namespace {

bool g_no_way_warned = false;  // monitor thread only

}  // namespace

void ping_log_settings(const config& cfg) {
    if (cfg.ping_host_count <= 0) return;
    if (cfg.ping_count <= 0)
        zeb_log(LOG_LVL_WARN, "ping count %d is taken as 1", static_cast<int>(cfg.ping_count));
    // ping -W 0 would wait for a reply for ever.
    if (cfg.ping_timeout <= 0)
        zeb_log(LOG_LVL_WARN, "ping timeout %d is taken as %d s",
                static_cast<int>(cfg.ping_timeout), static_cast<int>(CFG_DEFAULT_PING_TIMEOUT));
}

void ping_job::warn_no_way() {
    if (g_no_way_warned || commands_.no_way() == nullptr) return;
    g_no_way_warned = true;
    if (socket_error_ != 0)
        zeb_log(LOG_LVL_WARN,
                "ping: no way to send echoes: no ICMP socket (%s), %s; hosts not measured",
                strerror(socket_error_), commands_.no_way());
    else
        zeb_log(LOG_LVL_WARN, "ping: no way to send echoes: %s; hosts not measured",
                commands_.no_way());
}

bool ping_job::begin(child_set& set, const config& cfg) {
    n_ = std::min(cfg.ping_host_count, CFG_MAX_PING_HOSTS);
    if (n_ <= 0) return false;
    if (!chosen_) {
        chosen_ = true;
        mode_ = icmp_probe(&socket_error_);
        zeb_log(LOG_LVL_INFO, "%s", icmp_mode_text(mode_));
    }
    if (!sockets()) {
        bool running = commands_.begin(set, cfg);
        if (!running) warn_no_way();
        return running;
    }
    lookups_.start(std::span(cfg.ping_hosts).first(static_cast<size_t>(n_)), PING_RESOLVE_WAIT_MS);
    resolving_ = true;
    return true;
}

bool ping_job::advance(child_set& set, const config& cfg) {
    if (!sockets()) {
        bool over = commands_.advance(set, cfg);
        if (over) warn_no_way();
        return over;
    }
    if (resolving_) {
        if (!lookups_.advance()) return false;
        resolving_ = false;
        echoes_.start(mode_, lookups_.targets(), config_ping_count(cfg), config_ping_timeout(cfg),
                      ping_pass_bound_s(cfg));
    }
    return echoes_.advance();
}

int ping_job::watch(std::span<pollfd> fds, int& timeout_ms) {
    if (!sockets()) return commands_.watch(fds, timeout_ms);
    if (fds.size() < 2) {
        timeout_ms = 0;
        return 0;
    }
    if (resolving_) return lookups_.watch(fds[0], timeout_ms);
    return echoes_.watch(fds.first<2>(), timeout_ms);
}

void ping_job::stop(child_set& set) {
    if (!sockets()) {
        commands_.stop(set);
        return;
    }
    // A lookup still under way goes on by itself and is collected by the
    // next pass.
    resolving_ = false;
    echoes_.stop();
    n_ = 0;
}

bool ping_job::report(kv_msg& msg, const config& cfg) {
    msg.count = 0;
    if (!sockets()) return commands_.report(msg, cfg);
    if (n_ <= 0) return false;
    for (int i = 0; i < n_; ++i) figures_[i] = echoes_.figures(i);
    return ping_report(msg, cfg, figures_, clock_now());
}
