#include "monitors/network.h"

#include <fnmatch.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "monitors/command_output.h"
#include "monitors/counters.h"
#include "monitors/report_json.h"
#include "monitors/report_keys.h"
#include "platform/clock.h"
#include "platform/failure_log.h"
#include "platform/line_pieces.h"
#include "platform/text_cut.h"
#include "platform/text_file.h"

// Only the first g_net_prev_n entries are valid, and a count of 0 means that there is no baseline.
net_iface_sample g_net_prev[NET_MAX_IFACES];
int32_t g_net_prev_n = 0;
double g_net_prev_ts = 0;

namespace {

// The receive bytes are the first column after the colon and the transmit bytes the ninth, so nine
// numbers must be read to reach both.
constexpr int k_numbers = 9;
// An escaped name takes at most six bytes a character.
constexpr size_t k_escaped = sizeof(net_iface_sample::name) * 6;
// The fixed JSON text takes 72 characters and four numbers of up to 20 each take 80, which leaves
// 8 of the 160 for the separator and the final zero.
constexpr size_t k_entry = k_escaped + 160;

// Cuts line in place at the colon, so a counter that follows it without a space still parses. A
// row with fewer than nine numbers is refused before out is touched.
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
    text_cut(out.name, name);
    out.bytes_recv = v[0];
    out.bytes_sent = v[8];
    return true;
}

const net_iface_sample* find_prev(const char* name) {
    for (int i = 0; i < g_net_prev_n; i++)
        if (strcmp(g_net_prev[i].name, name) == 0) return &g_net_prev[i];
    return nullptr;
}

// cur must fit in g_net_prev; network_step shortens it first.
void set_baseline(std::span<const net_iface_sample> cur, double now) {
    std::copy(cur.begin(), cur.end(), g_net_prev);
    g_net_prev_n = static_cast<int32_t>(cur.size());
    g_net_prev_ts = now;
}

bool add_entry(report_json& json, const net_iface_sample& s, const net_iface_sample& prev) {
    char name[k_escaped];
    report_json::escape_name(s.name, name);
    long long d_recv = counter_sub(s.bytes_recv, prev.bytes_recv);
    long long d_sent = counter_sub(s.bytes_sent, prev.bytes_sent);
    char entry[k_entry];
    int len = snprintf(entry, sizeof entry,
                       "%s\"%s\":{\"bytes_recv\":%llu,\"bytes_sent\":%llu,"
                       "\"bytes_recv_delta\":%lld,\"bytes_sent_delta\":%lld}",
                       json.sep(), name, static_cast<unsigned long long>(s.bytes_recv),
                       static_cast<unsigned long long>(s.bytes_sent), d_recv, d_sent);
    return len > 0 && static_cast<size_t>(len) < sizeof entry &&
           json.add({entry, static_cast<size_t>(len)});
}

}  // namespace

bool network_skipped(const config& cfg, const char* name) {
    // Patterns are shell wildcards, so "veth*" skips veth12; fnmatch returns 0 on a match.
    for (int i = 0; i < cfg.skip_interface_count && i < CFG_MAX_SKIP_IFACES; i++)
        if (fnmatch(cfg.skip_interfaces[i], name, 0) == 0) return true;
    return false;
}

int network_parse_dev(std::string_view text, std::span<net_iface_sample, NET_MAX_IFACES> out,
                      const config* skip, int* beyond) {
    line_reader lines(text);
    char line[LINE_SIZE];
    if (!lines.next(line) || !lines.next(line)) return 0;
    int n = 0;
    net_iface_sample extra;
    while (lines.next(line)) {
        net_iface_sample& s = n < NET_MAX_IFACES ? out[n] : extra;
        if (!parse_line(line, s) || (skip != nullptr && network_skipped(*skip, s.name))) continue;
        if (n < NET_MAX_IFACES) {
            n++;
        } else if (beyond == nullptr) {
            break;
        } else {
            ++*beyond;
        }
    }
    return n;
}

bool network_step(std::span<const net_iface_sample> cur, double now, const config& cfg, kv_msg& msg,
                  int beyond) {
    cur = cur.first(std::min(cur.size(), static_cast<size_t>(NET_MAX_IFACES)));
    if (g_net_prev_n == 0) {
        set_baseline(cur, now);
        return false;
    }
    if (now - g_net_prev_ts <= 0) return false;
    if (cur.empty()) {
        // An empty reading starts the cycle again with a baseline-only run.
        set_baseline(cur, now);
        return false;
    }
    report_json json;
    int left_out = beyond;
    for (const net_iface_sample& s : cur) {
        if (network_skipped(cfg, s.name)) continue;
        const net_iface_sample* prev = find_prev(s.name);
        if (prev == nullptr) continue;  // new: reported from the next run on
        if (!add_entry(json, s, *prev)) ++left_out;
    }
    static report_full_warning full;  // monitor thread only
    full.note("network_monitor", "interfaces", left_out);
    // Skipped and new interfaces stay in the baseline as well.
    set_baseline(cur, now);
    if (json.empty()) return false;

    msg.count = 0;
    kv_set(msg, "plugin", k_plugin_network);
    kv_set(msg, k_network_table_key, json.finish());
    return true;
}

void network_reset_for_test() {
    g_net_prev_n = 0;
    g_net_prev_ts = 0;
}

bool plugin_network_monitor::begin(child_set&, const config& cfg) {
    // The whole file: the interfaces that are kept may stand behind hundreds
    // that are skipped.
    std::span<char> buf = monitor_output_buffer();
    static failure_log open_failure;
    std::optional<std::string_view> text;
    if (!buf.empty()) text = text_file_read("/proc/net/dev", buf, open_failure);
    beyond_ = 0;
    n_ = text ? network_parse_dev(*text, cur_, &cfg, &beyond_) : 0;
    return true;
}

bool plugin_network_monitor::advance(child_set&, const config&) {
    return true;
}

bool plugin_network_monitor::report(kv_msg& msg, const config& cfg) {
    msg.count = 0;
    if (!network_step(std::span(cur_, static_cast<size_t>(n_)), clock_now(), cfg, msg, beyond_))
        return false;
    kv_set_dbl(msg, "_timestamp", clock_now());
    return true;
}
