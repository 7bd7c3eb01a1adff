#include "monitors/ping/ping_report.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "monitors/report_keys.h"
#include "platform/text_cut.h"

namespace {

bool is_key_char(unsigned char ch) {
    return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') ||
           ch == '_';
}

constexpr int k_pairs_per_host = 4;
constexpr report_unit_name k_unit_names[report_builder::k_kinds] = {{"host", "hosts"},
                                                                    {"host", "hosts"}};
bool g_full_warned = false;  // monitor thread only

}  // namespace

ping_figures ping_no_reply() {
    return ping_figures{100.0, INFINITY, INFINITY, INFINITY, false};
}

ping_figures ping_unmeasured() {
    ping_figures f = ping_no_reply();
    f.measured = false;
    return f;
}

void ping_key_prefix(const char* host, char (&out)[300]) {
    text_cut(out, host);
    for (char* p = out; *p != '\0'; ++p)
        if (!is_key_char(static_cast<unsigned char>(*p))) *p = '_';
}

void ping_add_host(report_builder& b, const char* host, const ping_figures& f) {
    if (!b.fits(k_pairs_per_host)) return;
    kv_msg& msg = b.msg();
    char prefix[300];
    ping_key_prefix(host, prefix);
    char key[512];
    auto add = [&](const char* suffix, double value, const char* fallback) {
        snprintf(key, sizeof key, "%s%s", prefix, suffix);
        if (f.rtt_found)
            kv_set_dbl(msg, key, value);
        else
            kv_set(msg, key, fallback);
    };
    add(k_ping_rtt_min_suffix, f.rtt_min, "inf");
    add(k_ping_rtt_avg_suffix, f.rtt_avg, "inf");
    add(k_ping_rtt_max_suffix, f.rtt_max, "inf");
    add(k_ping_loss_suffix, f.loss, "100.00000");
}

bool ping_report(kv_msg& msg, const config& cfg,
                 std::span<const ping_figures, CFG_MAX_PING_HOSTS> figures, double now) {
    int n = std::min(cfg.ping_host_count, CFG_MAX_PING_HOSTS);
    if (std::none_of(figures.begin(), figures.begin() + std::max(n, 0),
                     [](const ping_figures& f) { return f.measured; })) {
        msg.count = 0;
        return false;
    }
    report_builder b(msg, 1);
    b.fits(1);
    kv_set(msg, "plugin", k_plugin_ping);
    for (int i = 0; i < n; ++i)
        if (figures[i].measured) ping_add_host(b, cfg.ping_hosts[i], figures[i]);
    b.warn_full("ping_monitor", k_unit_names, &g_full_warned);
    kv_set_dbl(msg, "_timestamp", now);
    return true;
}

int ping_hosts_that_fit() {
    return report_builder::units_that_fit(1, k_pairs_per_host, 1);
}

int ping_pass_bound_s(const config& cfg) {
    return config_ping_count(cfg) - 1 + config_ping_timeout(cfg) + 2;
}
