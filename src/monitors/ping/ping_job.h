// The ping monitor's run, on top of the three ways to ping: the agent's own
// echoes over ICMP datagram or raw sockets (icmp_echoes.h, after the names
// of name_lookup.h), else the system's ping command (ping_command.h). Which
// way is tried once, at the first run, and named at INFO: "ping: ICMP
// datagram sockets", "ping: raw ICMP sockets" or "ping: ping command". When
// no way can send, WARN "ping: no way to send echoes: <reason>; hosts not
// measured" once per start, and no report goes out. Monitor thread only;
// never blocks.
#pragma once

#include <poll.h>

#include <span>

#include "config/config.h"
#include "monitors/monitor_job.h"
#include "monitors/ping/icmp_echoes.h"
#include "monitors/ping/name_lookup.h"
#include "monitors/ping/ping_command.h"
#include "platform/child_set.h"
#include "protocol/kv_msg.h"

// How long a pass of the agent's own echoes waits for names.
constexpr int PING_RESOLVE_WAIT_MS = 2000;

class ping_job : public monitor_job {
  public:
    // The way is chosen by what this process may open, at the first run.
    ping_job() = default;
    // This way and no other (tests, benchmarks); not named in the log.
    explicit ping_job(icmp_mode way) : chosen_(true), mode_(way) {}

    bool begin(child_set& set, const config& cfg) override;
    bool advance(child_set& set, const config& cfg) override;
    int watch(std::span<pollfd> fds, int& timeout_ms) override;
    bool report(kv_msg& msg, const config& cfg) override;
    void stop(child_set& set) override;

  private:
    bool sockets() const { return mode_ != icmp_mode::command; }
    void warn_no_way();

    bool chosen_ = false;
    icmp_mode mode_ = icmp_mode::command;
    int socket_error_ = 0;  // why no ICMP socket could be opened
    // The agent's own echoes: the names first, then the echoes.
    bool resolving_ = false;
    int n_ = 0;
    name_lookups lookups_;
    icmp_echoes echoes_;
    ping_figures figures_[CFG_MAX_PING_HOSTS];
    ping_commands commands_;
};

// Logs one WARN for each setting that was taken as another (at start).
void ping_log_settings(const config& cfg);
