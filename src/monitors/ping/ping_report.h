// The ping report, the leaf that every way of pinging feeds: the figures of
// one host, its four pairs, and the report of a pass. Pure: any thread may
// call these, they take no lock and allocate nothing.
#pragma once

#include <span>

#include "config/config.h"
#include "protocol/kv_msg.h"
#include "protocol/report_builder.h"

struct ping_figures {
    double loss;     // percent; 100 until a "% packet loss" line is read
    double rtt_min;  // milliseconds; +infinity until read
    double rtt_avg;
    double rtt_max;
    bool rtt_found;  // a "min/avg/max" line with an '=' was seen
    // False when no echo could be sent to the host (no socket, no ping
    // command): the host then has no pairs, since a loss of 100 would tell
    // of an outage that nobody saw.
    bool measured = true;
};

// The figures before any output has been read.
ping_figures ping_no_reply();
// A host that nothing could be sent to.
ping_figures ping_unmeasured();

// The key prefix of a host: its text with every byte that is not an ASCII
// letter, digit or '_' turned into '_'.
void ping_key_prefix(const char* host, char (&out)[300]);

// Adds the host's four pairs when they fit: the figures when a "min/avg/max"
// line was seen, otherwise "inf", "inf", "inf" and 100.00000.
void ping_add_host(report_builder& b, const char* host, const ping_figures& f);

// How many hosts fit in one report.
int ping_hosts_that_fit();

// The whole report from figures[i] of each host i of cfg: "plugin", the
// measured hosts' pairs in order as far as they fit, then "_timestamp" =
// now. WARN "ping_monitor: N hosts left out, the report is full" once per
// start when they do not all fit. False, with msg empty, when no host was
// measured: there is nothing true to send.
bool ping_report(kv_msg& msg, const config& cfg,
                 std::span<const ping_figures, CFG_MAX_PING_HOSTS> figures, double now);

// The longest a pass may take, whichever way it pings, in seconds: count - 1
// seconds of echoes, the timeout, and two more for the replies to the last
// echo on a slow path (which the ping command waits twice the longest round
// trip for).
int ping_pass_bound_s(const config& cfg);
