// The ping report: loss and round-trip times of each configured host, read
// from the summary lines of the system's ping. The parsing functions are
// pure and may be called from any thread; ping_run starts one ping per host
// and blocks until each has ended, on the monitor thread only (it honours
// g_monitor_stop).
#pragma once

#include <cstddef>

#include "config/config.h"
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
ping_figures ping_parse(const char* text, size_t len);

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
void ping_report(kv_msg& msg, const config& cfg, const ping_figures* figures, double now);

// Builds the whole report: "plugin", four pairs per host in order as far as
// they fit (WARN "ping_monitor: N hosts left out, the report is full" once
// per start otherwise), then "_timestamp". Each host is pinged without a shell (ping -c N -W T --
// host, standard error discarded), so a host text is never read as shell syntax. False when there
// are no hosts or the run was stopped.
bool ping_run(kv_msg& msg, const config& cfg);
