#include "monitors/ping/ping.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "monitors/ping/icmp.h"
#include "platform/clock.h"
#include "platform/failure_log.h"
#include "platform/line_pieces.h"
#include "platform/log.h"
#include "platform/text_cut.h"

namespace {

bool is_loss_char(char ch) {
    return (ch >= '0' && ch <= '9') || ch == '.';
}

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
}  // namespace

ping_figures ping_no_reply() {
    return ping_figures{100.0, INFINITY, INFINITY, INFINITY, false};
}

void ping_parse_line(const char* line, ping_figures& f) {
    read_loss(line, &f);
    read_times(line, &f);
}

ping_figures ping_parse(std::string_view text) {
    ping_figures f = ping_no_reply();
    line_reader lines(text);
    char line[LINE_SIZE];
    while (lines.next(line)) ping_parse_line(line, f);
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

void ping_report(kv_msg& msg, const config& cfg,
                 std::span<const ping_figures, CFG_MAX_PING_HOSTS> figures, double now) {
    int n = std::min(cfg.ping_host_count, CFG_MAX_PING_HOSTS);
    report_builder b(msg, 1);
    b.fits(1);
    kv_set(msg, "plugin", "ping_monitor");
    for (int i = 0; i < n; ++i) ping_add_host(b, cfg.ping_hosts[i], figures[i]);
    b.warn_full("ping_monitor", k_unit_names, &g_full_warned);
    kv_set_dbl(msg, "_timestamp", now);
}

void ping_log_settings(const config& cfg) {
    if (cfg.ping_host_count <= 0) return;
    if (cfg.ping_count <= 0)
        zeb_log(LOG_LVL_WARN, "ping count %d is taken as 1", static_cast<int>(cfg.ping_count));
    // ping -W 0 would wait for a reply for ever.
    if (cfg.ping_timeout <= 0)
        zeb_log(LOG_LVL_WARN, "ping timeout %d is taken as %d s",
                static_cast<int>(cfg.ping_timeout), static_cast<int>(CFG_DEFAULT_PING_TIMEOUT));
}

bool ping_commands::begin(child_set& set, const config& cfg) {
    count_ = std::min(cfg.ping_host_count, CFG_MAX_PING_HOSTS);
    stopped_ = false;
    if (count_ <= 0) return false;
    char count[16];
    char timeout[16];
    snprintf(count, sizeof count, "%d", config_ping_count(cfg));
    snprintf(timeout, sizeof timeout, "%d", config_ping_timeout(cfg));
    for (int i = 0; i < count_; ++i) {
        host_run& h = hosts_[i];
        figures_[i] = ping_no_reply();
        h.figures = &figures_[i];
        h.id = -1;
        const char* host = cfg.ping_hosts[i];
        char name[32];
        snprintf(name, sizeof name, "ping:%d", i);
        if (set.alive(name)) {
            zeb_log(LOG_LVL_WARN, "ping %s still running from an earlier pass", host);
            continue;
        }
        // "--": a host text that starts with '-' is a name, never an option.
        const char* const argv[] = {"ping", "-c", count, "-W", timeout, "--", host, nullptr};
        child_spec spec;
        spec.argv = argv;
        spec.stderr_to_null = true;
        spec.name = name;
        spec.timeout_s = config_ping_count(cfg) - 1 + config_ping_timeout(cfg) + 1;
        spec.lines = &h;
        h.id = set.start(spec);
        if (h.id < 0)
            g_start_failure.failed("cannot start ping: %s", strerror(set.start_error()));
        else
            g_start_failure.worked();
    }
    return true;
}

bool ping_commands::advance(child_set& set, const config&) {
    bool over = true;
    for (int i = 0; i < count_; ++i) {
        host_run& h = hosts_[i];
        if (h.id < 0) continue;
        if (!set.done(h.id)) {
            over = false;
            continue;
        }
        child_result r = set.take(h.id);
        h.id = -1;
        if (r.stopped) stopped_ = true;
        // Killed at its deadline: whatever summary it printed stands.
    }
    return over;
}

bool ping_commands::report(kv_msg& msg, const config& cfg) {
    msg.count = 0;
    if (stopped_ || count_ <= 0) return false;
    ping_report(msg, cfg, figures_, clock_now());
    return true;
}

ping_job::ping_job() = default;
ping_job::~ping_job() = default;

bool ping_job::begin(child_set& set, const config& cfg) {
    if (way_ == nullptr) {
        if (cfg.ping_host_count <= 0) return false;
        icmp_mode mode = icmp_probe();
        zeb_log(LOG_LVL_INFO, "%s", icmp_mode_text(mode));
        if (mode != icmp_mode::command) icmp_ = std::make_unique<icmp_ping>(mode);
        way_ = icmp_ ? static_cast<monitor_job*>(icmp_.get()) : &commands_;
    }
    return way_->begin(set, cfg);
}

bool ping_job::advance(child_set& set, const config& cfg) {
    return way_ == nullptr || way_->advance(set, cfg);
}

int ping_job::watch(std::span<pollfd> fds, int& timeout_ms) {
    if (way_ == nullptr) return monitor_job::watch(fds, timeout_ms);
    return way_->watch(fds, timeout_ms);
}

bool ping_job::report(kv_msg& msg, const config& cfg) {
    msg.count = 0;
    return way_ != nullptr && way_->report(msg, cfg);
}

bool ping_run(kv_msg& msg, const config& cfg, child_set& set) {
    auto pings = std::make_unique<ping_commands>();
    return monitor_job_run(*pings, set, cfg, msg);
}

int ping_hosts_that_fit() {
    return report_builder::units_that_fit(1, k_pairs_per_host, 1);
}
