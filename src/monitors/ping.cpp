#include "monitors/ping.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "monitors/command_output.h"
#include "monitors/disk.h"
#include "monitors/monitor_thread.h"
#include "monitors/monitors.h"
#include "platform/child.h"
#include "platform/clock.h"
#include "platform/failure_log.h"
#include "platform/text_file.h"

namespace {

bool is_loss_char(char ch) {
    return (ch >= '0' && ch <= '9') || ch == '.';
}

// Finds the number by walking back from the '%': in "3 received, 33.3% packet loss" start moves to
// the first '3' of "33.3", and strtod stops at the '%'. A line without the mark leaves f alone.
void read_loss(const char* line, ping_figures* f) {
    const char* mark = strstr(line, "% packet loss");
    if (mark == nullptr) return;
    const char* start = mark;
    while (start > line && is_loss_char(start[-1])) --start;
    f->loss = strtod(start, nullptr);
}

void read_times(const char* line, ping_figures* f) {
    const char* names = strstr(line, "min/avg/max");
    if (names == nullptr) return;
    const char* eq = strchr(names, '=');
    if (eq == nullptr) return;
    // From "rtt min/avg/max/mdev = 0.5/0.7/0.9/0.1 ms" this takes 0.5, 0.7 and 0.9; the fourth
    // number is not read.
    sscanf(eq + 1, " %lf/%lf/%lf", &f->rtt_min, &f->rtt_avg, &f->rtt_max);
    f->rtt_found = true;
}

bool is_key_char(unsigned char ch) {
    return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') ||
           ch == '_';
}

constexpr int k_pairs_per_host = 4;
constexpr report_unit_name k_unit_names[report_builder::k_kinds] = {{"host", "hosts"},
                                                                    {"host", "hosts"}};
bool g_full_warned = false;  // monitor thread only
failure_log g_start_failure;

ping_figures ping_host(const config& cfg, const char* host, char* out) {
    char count[16];
    char timeout[16];
    snprintf(count, sizeof count, "%d", cfg.ping_count);
    snprintf(timeout, sizeof timeout, "%d", cfg.ping_timeout);
    // "--": a host text that starts with '-' is a name, never an option.
    const char* const argv[] = {"ping", "-c", count, "-W", timeout, "--", host, nullptr};
    child_spec spec;
    spec.argv = argv;
    spec.stderr_to_null = true;
    child_result r = child_run(spec, out, MONITOR_OUTPUT_CAP, &g_monitor_stop);
    if (!r.started) {
        g_start_failure.failed("cannot start ping: %s", strerror(r.error));
        return ping_no_reply();
    }
    g_start_failure.worked();
    return ping_parse(out, r.len);
}

}  // namespace

ping_figures ping_no_reply() {
    return ping_figures{100.0, INFINITY, INFINITY, INFINITY, false};
}

ping_figures ping_parse(const char* text, size_t len) {
    ping_figures f = ping_no_reply();
    line_reader lines(text, len);
    char line[MONITOR_LINE_SIZE];
    while (lines.next(line, sizeof line)) {
        read_loss(line, &f);
        read_times(line, &f);
    }
    return f;
}

void ping_key_prefix(const char* host, char (&out)[300]) {
    snprintf(out, sizeof out, "%s", host);
    for (char* p = out; *p != '\0'; ++p)
        if (!is_key_char(static_cast<unsigned char>(*p))) *p = '_';
}

void ping_add_host(report_builder& b, const char* host, const ping_figures& f) {
    // Asked before the first pair, so that a host is either reported whole or left out whole.
    if (!b.fits(k_pairs_per_host)) return;
    kv_msg& msg = b.msg();
    char prefix[300];
    ping_key_prefix(host, prefix);
    char key[512];
    auto add = [&](const char* suffix, double value, const char* fallback) {
        // The prefix has at most 299 characters, so with '_' and the longest suffix the key stays
        // well within 512.
        snprintf(key, sizeof key, "%s_%s", prefix, suffix);
        if (f.rtt_found)
            kv_set_dbl(msg, key, value);
        else
            kv_set(msg, key, fallback);
    };
    add("rtt_min", f.rtt_min, "inf");
    add("rtt_avg", f.rtt_avg, "inf");
    add("rtt_max", f.rtt_max, "inf");
    add("loss", f.loss, "100.00000");
}

void ping_report(kv_msg& msg, const config& cfg, const ping_figures* figures, double now) {
    int n = std::min(cfg.ping_host_count, CFG_MAX_PING_HOSTS);
    report_builder b(msg, 1);
    b.fits(1);
    kv_set(msg, "plugin", "ping_monitor");
    for (int i = 0; i < n; ++i) ping_add_host(b, cfg.ping_hosts[i], figures[i]);
    b.warn_full("ping_monitor", k_unit_names, &g_full_warned);
    kv_set_dbl(msg, "_timestamp", now);
}

bool ping_run(kv_msg& msg, const config& cfg) {
    msg.count = 0;
    int n = std::min(cfg.ping_host_count, CFG_MAX_PING_HOSTS);
    if (n <= 0) return false;
    char* out = monitor_output_buffer();
    ping_figures figures[CFG_MAX_PING_HOSTS];
    for (int i = 0; i < n; ++i) {
        if (g_monitor_stop.requested()) return false;
        figures[i] = out ? ping_host(cfg, cfg.ping_hosts[i], out) : ping_no_reply();
    }
    if (g_monitor_stop.requested()) return false;
    ping_report(msg, cfg, figures, clock_now());
    return true;
}

int ping_hosts_that_fit() {
    return report_builder::units_that_fit(1, k_pairs_per_host, 1);
}

void plugin_ping_monitor(conn& c, const config& cfg) {
    kv_msg& msg = monitor_record();
    if (ping_run(msg, cfg)) monitor_send(c, msg, "ping_monitor");
}
