// Blocking runs of the ping room's parts, for tests: the monitor by a way
// chosen by the test, and the agent's names and echoes alone. Each
// loop is bounded by the part's own deadline and a few seconds more.
#pragma once

#include <poll.h>

#include <chrono>
#include <memory>
#include <span>
#include <vector>

#include "monitors/ping/icmp_echoes.h"
#include "monitors/ping/name_lookup.h"
#include "monitors/ping/ping_command.h"
#include "monitors/ping/ping_job.h"
#include "support/run_job.h"

// One run of the ping monitor by the way given.
inline bool run_ping_way(kv_msg& msg, const config& cfg, icmp_mode way) {
    auto job = std::make_unique<ping_job>(way);
    child_set set(nullptr, 2 * CFG_MAX_PING_HOSTS + 2);
    return run_job(*job, cfg, msg, set);
}

// The targets of hosts, waiting up to wait_ms for names.
inline std::vector<ping_target> resolve_hosts(std::span<const char[256]> hosts, int wait_ms) {
    auto l = std::make_unique<name_lookups>();
    l->start(hosts, wait_ms);
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms + 5000);
    while (!l->advance() && std::chrono::steady_clock::now() < end) {
        pollfd fd;
        int timeout = 0;
        int n = l->watch(fd, timeout);
        poll(&fd, static_cast<nfds_t>(n), timeout);
    }
    return {l->targets().begin(), l->targets().end()};
}

// One pass of the agent's echoes: the figures of each target, in order.
// The bound is the one the monitor gives its passes.
inline std::vector<ping_figures> run_echoes(icmp_mode mode, std::span<const ping_target> targets,
                                            int count, int timeout_s) {
    icmp_echoes e;
    int bound_s = count - 1 + timeout_s + 2;
    e.start(mode, targets, count, timeout_s, bound_s);
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(bound_s + 5);
    while (!e.advance() && std::chrono::steady_clock::now() < end) {
        pollfd fds[2];
        int timeout = 0;
        int n = e.watch(fds, timeout);
        poll(fds, static_cast<nfds_t>(n), timeout);
    }
    std::vector<ping_figures> out;
    for (size_t i = 0; i < targets.size(); ++i) out.push_back(e.figures(static_cast<int>(i)));
    return out;
}
