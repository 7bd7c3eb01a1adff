// The ping report: loss and round-trip times of each configured host, read
// from the summary lines of the system's ping. The parsing functions are
// pure and may be called from any thread; ping_commands runs on the monitor
// thread only, through its set of children.
#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <string_view>

#include "config/config.h"
#include "monitors/monitors.h"
#include "platform/child_set.h"
#include "protocol/kv_msg.h"
#include "protocol/report_builder.h"

struct ping_figures {
    double loss;     // percent; 100 until a "% packet loss" line is read
    double rtt_min;  // milliseconds; +infinity until read
    double rtt_avg;
    double rtt_max;
    bool rtt_found;  // a "min/avg/max" line with an '=' was seen
};

// The figures before any output has been read.
ping_figures ping_no_reply();

// Reads the loss and the three times from ping's standard output.
ping_figures ping_parse(std::string_view text);

// The key prefix of a host: its text with every byte that is not an ASCII
// letter, digit or '_' turned into '_'.
void ping_key_prefix(const char* host, char (&out)[300]);

// Adds the host's four pairs when they fit: the figures when a "min/avg/max"
// line was seen, otherwise "inf", "inf", "inf" and 100.00000.
void ping_add_host(report_builder& b, const char* host, const ping_figures& f);

// How many hosts fit in one report.
int ping_hosts_that_fit();

// The whole report from figures[i] of each host i of cfg: "plugin", the
// hosts' pairs in order as far as they fit, then "_timestamp" = now.
void ping_report(kv_msg& msg, const config& cfg,
                 std::span<const ping_figures, CFG_MAX_PING_HOSTS> figures, double now);

// Reads one line of ping's output into f: the loss from a "% packet loss"
// line, the times from a "min/avg/max" line.
void ping_parse_line(const char* line, ping_figures& f);

// Logs one WARN for each setting that was taken as another (at start).
void ping_log_settings(const config& cfg);

// The ping command path: one "ping -c N -W T -- host" per host, all started
// together through the set (no shell, standard error discarded, so a host
// text is never read as shell syntax). Each is killed with its group after
// count - 1 + timeout + 1 seconds, so a pass ends within count - 1 + timeout
// + 2 seconds whatever the hosts do; a host whose ping was killed or could
// not start is reported as unreachable. The report keeps host order.
class ping_commands : public monitor_job {
  public:
    bool begin(child_set& set, const config& cfg) override;
    bool advance(child_set& set, const config& cfg) override;
    bool report(kv_msg& msg, const config& cfg) override;

  private:
    struct host_run : child_line_sink {
        ping_figures* figures = nullptr;
        int id = -1;
        void line(const char* piece, size_t) override { ping_parse_line(piece, *figures); }
    };
    host_run hosts_[CFG_MAX_PING_HOSTS];
    ping_figures figures_[CFG_MAX_PING_HOSTS];
    int count_ = 0;
    bool stopped_ = false;
};

class icmp_ping;
enum class icmp_mode;

// The ping monitor's run: the agent's own echoes over ICMP sockets where
// this process may open them (see icmp.h), else the ping commands. Which
// way is tried once, at the first run, and named at INFO: "ping: ICMP
// datagram sockets", "ping: raw ICMP sockets" or "ping: ping command".
class ping_job : public monitor_job {
  public:
    ping_job();
    ~ping_job() override;
    bool begin(child_set& set, const config& cfg) override;
    bool advance(child_set& set, const config& cfg) override;
    int watch(std::span<pollfd> fds, int& timeout_ms) override;
    bool report(kv_msg& msg, const config& cfg) override;

  private:
    monitor_job* way_ = nullptr;  // the one below, once chosen
    std::unique_ptr<icmp_ping> icmp_;
    ping_commands commands_;
};

// One whole run of the ping commands, blocking until every ping has ended: the report of
// ping_report (WARN "ping_monitor: N hosts left out, the report is full" once
// per start when they do not all fit). False when there are no hosts or the
// run was stopped.
bool ping_run(kv_msg& msg, const config& cfg, child_set& set);
