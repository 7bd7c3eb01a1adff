#include "monitors/network.h"

#include <fnmatch.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "monitors/command_output.h"
#include "monitors/monitors.h"
#include "monitors/report_json.h"
#include "platform/clock.h"
#include "platform/failure_log.h"
#include "platform/text_file.h"

net_iface_sample g_net_prev[NET_MAX_IFACES];
int32_t g_net_prev_n = 0;
double g_net_prev_ts = 0;

namespace {

constexpr size_t k_piece = 512;  // lines of up to 511 bytes
constexpr int k_numbers = 9;
// An escaped name takes at most six bytes a character.
constexpr size_t k_escaped = sizeof(net_iface_sample::name) * 6;
constexpr size_t k_entry = k_escaped + 160;

bool parse_line(char* line, net_iface_sample& out) {
    char* colon = strchr(line, ':');
    if (colon == nullptr) return false;
    *colon = '\0';
    const char* name = line;
    while (*name == ' ') name++;
    uint64_t v[k_numbers];
    const char* p = colon + 1;
    for (auto& n : v) {
        char* end;
        n = strtoull(p, &end, 10);
        if (end == p) return false;
        p = end;
    }
    size_t len = strnlen(name, sizeof out.name - 1);
    memcpy(out.name, name, len);
    out.name[len] = '\0';
    out.bytes_recv = v[0];
    out.bytes_sent = v[8];
    return true;
}

const net_iface_sample* find_prev(const char* name) {
    for (int i = 0; i < g_net_prev_n; i++)
        if (strcmp(g_net_prev[i].name, name) == 0) return &g_net_prev[i];
    return nullptr;
}

void set_baseline(const net_iface_sample* cur, int n, double now) {
    memcpy(g_net_prev, cur, sizeof(net_iface_sample) * static_cast<size_t>(n));
    g_net_prev_n = n;
    g_net_prev_ts = now;
}

void add_entry(report_json& json, const net_iface_sample& s, const net_iface_sample& prev) {
    char name[k_escaped];
    report_json::escape_name(s.name, name, sizeof name);
    // Differences wrap: a counter that went down gives a negative delta.
    long long d_recv = static_cast<long long>(s.bytes_recv - prev.bytes_recv);
    long long d_sent = static_cast<long long>(s.bytes_sent - prev.bytes_sent);
    char entry[k_entry];
    int len = snprintf(entry, sizeof entry,
                       "%s\"%s\":{\"bytes_recv\":%llu,\"bytes_sent\":%llu,"
                       "\"bytes_recv_delta\":%lld,\"bytes_sent_delta\":%lld}",
                       json.sep(), name, static_cast<unsigned long long>(s.bytes_recv),
                       static_cast<unsigned long long>(s.bytes_sent), d_recv, d_sent);
    if (len > 0 && static_cast<size_t>(len) < sizeof entry)
        json.add(entry, static_cast<size_t>(len));
}

}  // namespace

bool network_skipped(const config& cfg, const char* name) {
    for (int i = 0; i < cfg.skip_interface_count && i < CFG_MAX_SKIP_IFACES; i++)
        if (fnmatch(cfg.skip_interfaces[i], name, 0) == 0) return true;
    return false;
}

int network_parse_dev(const char* text, size_t len, net_iface_sample* out, const config* skip) {
    line_reader lines(text, len);
    char line[k_piece];
    if (!lines.next(line, sizeof line) || !lines.next(line, sizeof line)) return 0;
    int n = 0;
    while (lines.next(line, sizeof line) && n < NET_MAX_IFACES)
        if (parse_line(line, out[n]) && (skip == nullptr || !network_skipped(*skip, out[n].name)))
            n++;
    return n;
}

bool network_step(const net_iface_sample* cur, int n, double now, const config& cfg, kv_msg& msg) {
    if (g_net_prev_n == 0) {
        set_baseline(cur, n, now);
        return false;
    }
    if (now - g_net_prev_ts <= 0) return false;
    if (n == 0) {
        // An empty reading starts the cycle again with a baseline-only run.
        set_baseline(cur, 0, now);
        return false;
    }
    report_json json;
    for (int i = 0; i < n; i++) {
        if (network_skipped(cfg, cur[i].name)) continue;
        const net_iface_sample* prev = find_prev(cur[i].name);
        if (prev == nullptr) continue;  // new: reported from the next run on
        add_entry(json, cur[i], *prev);
    }
    // Skipped and new interfaces stay in the baseline as well.
    set_baseline(cur, n, now);
    if (json.empty()) return false;

    msg.count = 0;
    kv_set(msg, "plugin", "network_monitor");
    char value[KV_VALUE_SIZE + 1];
    json.finish(value);
    kv_set(msg, "interfaces", value);
    return true;
}

void network_reset() {
    g_net_prev_n = 0;
    g_net_prev_ts = 0;
}

void plugin_network_monitor(conn& c, const config& cfg, const stop_event& stop) {
    // The whole file: the interfaces that are kept may stand behind hundreds
    // that are skipped.
    char* text = monitor_output_buffer();
    static failure_log open_failure;
    long len = text != nullptr
                   ? text_file_read("/proc/net/dev", text, MONITOR_OUTPUT_CAP, open_failure)
                   : -1;
    static net_iface_sample cur[NET_MAX_IFACES];  // monitor thread only
    int n = len >= 0 ? network_parse_dev(text, static_cast<size_t>(len), cur, &cfg) : 0;
    kv_msg& msg = monitor_record();
    if (!network_step(cur, n, clock_now(), cfg, msg)) return;
    kv_set_dbl(msg, "_timestamp", clock_now());
    monitor_send(c, msg, "network_monitor", stop);
}
