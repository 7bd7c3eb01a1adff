// The network monitor's parts: the byte counters of /proc/net/dev, the
// report of their growth against the previous reading, and the job that the
// monitor thread runs. The parser is pure; network_step keeps the baseline,
// which belongs to the monitor thread (or zeb -T's, in its place): only it
// (and tests) may touch it. No lock is taken.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "config/config.h"
#include "monitors/monitor_job.h"
#include "protocol/kv_msg.h"

constexpr int NET_MAX_IFACES = 64;

struct net_iface_sample {
    char name[64];        // at most 63 characters
    uint64_t bytes_recv;  // first number behind the ':'
    uint64_t bytes_sent;  // ninth number behind the ':'
};

// The baseline: the last reading, in file order; 0 samples means none yet.
// Owned by plugin_network_monitor (through network_step).
extern net_iface_sample g_net_prev[NET_MAX_IFACES];
extern int32_t g_net_prev_n;
extern double g_net_prev_ts;

// True when name matches one of cfg's "skip_interfaces" patterns (shell
// patterns: a name without '*', '?' or '[' matches only itself).
bool network_skipped(const config& cfg, const char* name);

// The samples of a /proc/net/dev text (two header lines, then one line per
// interface) into the first places of out; returns their number. With skip,
// the interfaces it leaves out are not read, so they take none of the places.
// Interfaces past the places are counted in *beyond, when given.
int network_parse_dev(std::string_view text, std::span<net_iface_sample, NET_MAX_IFACES> out,
                      const config* skip = nullptr, int* beyond = nullptr);

// One run over the reading cur taken at time now (samples past the first
// NET_MAX_IFACES are not looked at): moves the baseline on and, when there is
// something to report, fills msg with "plugin" and "interfaces" and returns
// true; the caller adds "_timestamp". Interfaces that do not fit the report,
// and the `beyond` ones the reading had no place for, are left out: WARN
// "network_monitor: N interfaces left out, the report is full" the first
// time, and again only when N changes.
bool network_step(std::span<const net_iface_sample> cur, double now, const config& cfg, kv_msg& msg,
                  int beyond = 0);

// Forgets the baseline: tests, benchmarks and the fuzz target start afresh.
void network_reset_for_test();

// The network monitor's run, over as soon as it has begun: begin() reads the
// counters, report() moves the baseline on and builds the report. The first
// run only records the baseline and reports nothing.
class plugin_network_monitor : public monitor_job {
  public:
    bool begin(child_set& set, const config& cfg) override;
    bool advance(child_set& set, const config& cfg) override;
    bool report(kv_msg& msg, const config& cfg) override;

  private:
    net_iface_sample cur_[NET_MAX_IFACES];
    int n_ = 0;
    int beyond_ = 0;  // interfaces of the reading past the table's places
};
