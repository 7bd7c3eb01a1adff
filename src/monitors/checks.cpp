#include "monitors/checks.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "monitors/monitor_thread.h"
#include "monitors/monitors.h"
#include "platform/child.h"
#include "platform/clock.h"
#include "platform/failure_log.h"
#include "protocol/report_builder.h"

namespace {

constexpr size_t k_output_size = 4096;
constexpr int k_checks = 0;  // the kinds of unit of the report
constexpr int k_values = 1;

// Copies [from, to) into out, cut to its size less one.
template <size_t N>
void copy_cut(char (&out)[N], const char* from, const char* to) {
    size_t n = std::min(static_cast<size_t>(to - from), N - 1);
    memcpy(out, from, n);
    out[n] = '\0';
}

bool is_value_char(char ch) {
    return (ch >= '0' && ch <= '9') || ch == '-' || ch == '.';
}

const char* skip_to_field_end(const char* p) {
    while (*p != '\0' && *p != ' ' && *p != ';') ++p;
    return p;
}

// Reads the label at p; returns the position after it (on the '=' for an
// unquoted label, after the closing quote for a quoted one), or nullptr
// when the text holds no further label.
const char* read_label(const char* p, char (&label)[128]) {
    if (*p == '\'') {
        const char* close = strchr(p + 1, '\'');
        if (close == nullptr) return nullptr;
        copy_cut(label, p + 1, close);
        return close + 1;
    }
    const char* eq = strchr(p, '=');
    if (eq == nullptr) return nullptr;
    copy_cut(label, p, eq);
    return eq;
}

// A value and its unit are one unit of the report: both or neither.
void add_perf_pair(report_builder& b, const char* name, char (&label)[128], const char* value,
                   const char* unit) {
    bool has_unit = unit[0] != '\0';
    if (!b.fits(has_unit ? 2 : 1, k_values)) return;
    kv_key_clean(label);
    char key[256];
    snprintf(key, sizeof key, "%s_%s", name, label);
    kv_set_text(b.msg(), key, value);
    if (!has_unit) return;
    snprintf(key, sizeof key, "%s_%s_uom", name, label);
    kv_set_text(b.msg(), key, unit);
}

// The check name as a key prefix.
void key_prefix(const char* name, char (&out)[64]) {
    snprintf(out, sizeof out, "%s", name);
    kv_key_clean(out);
}

constexpr report_unit_name k_unit_names[report_builder::k_kinds] = {
    {"check", "checks"}, {"performance value", "performance values"}};
bool g_full_warned = false;  // monitor thread only
failure_log g_start_failure;

// Runs one check into output (NUL-terminated); returns its state.
int run_check(const nagios_check& check, int timeout_s, char (&output)[k_output_size]) {
    memset(output, 0, sizeof output);
    child_spec spec;
    spec.shell_command = check.command;
    spec.timeout_s = timeout_s;
    // One read: a command that keeps writing past it is not waited on for more.
    child_result r = child_run(spec, output, sizeof output - 1, &g_monitor_stop);
    if (!r.started) {
        g_start_failure.failed("cannot start check %s: %s", check.name, strerror(r.error));
        return CHECK_UNKNOWN;
    }
    g_start_failure.worked();
    if (r.timed_out) {
        if (r.len == 0) snprintf(output, sizeof output, "timed out after %d s", timeout_s);
        return CHECK_UNKNOWN;
    }
    return checks_state(r.status);
}

}  // namespace

int checks_state(int wait_status) {
    if ((wait_status & 0xFC7F) == 0) return (wait_status >> 8) & 0xFF;
    return CHECK_UNKNOWN;
}

const char* checks_state_text(int state) {
    switch (state) {
        case 0:
            return "OK";
        case 1:
            return "WARNING";
        case 2:
            return "CRITICAL";
        default:
            return "UNKNOWN";
    }
}

void checks_parse_perf(report_builder& b, const char* name, const char* perf) {
    char prefix[64];
    key_prefix(name, prefix);
    const char* p = perf;
    for (;;) {
        while (*p == ' ') ++p;
        if (*p == '\0') return;
        char label[128];
        const char* after = read_label(p, label);
        if (after == nullptr) return;
        p = after;
        if (*p != '=') {  // a quoted label without a value
            while (*p != '\0' && *p != ' ') ++p;
            continue;
        }
        ++p;
        const char* v = p;
        while (is_value_char(*p)) ++p;
        char value[64];
        copy_cut(value, v, p);
        const char* u = p;
        p = skip_to_field_end(p);
        char unit[16];
        copy_cut(unit, u, p);
        add_perf_pair(b, prefix, label, value, unit);
        // Warning, critical, minimum, maximum: never reported.
        for (int i = 0; i < 4 && *p == ';'; ++i) p = skip_to_field_end(p + 1);
    }
}

void checks_add(report_builder& b, const char* name, int state, const char* output) {
    if (!b.fits(3, k_checks)) return;
    const char* eol = strchr(output, '\n');
    if (eol == nullptr) eol = output + strlen(output);
    const char* bar = static_cast<const char*>(memchr(output, '|', eol - output));
    char message[512];
    copy_cut(message, output, bar != nullptr ? bar : eol);

    char prefix[64];
    key_prefix(name, prefix);
    kv_msg& msg = b.msg();
    char key[128];
    char code[32];
    snprintf(key, sizeof key, "%s_status", prefix);
    kv_set(msg, key, checks_state_text(state));
    snprintf(key, sizeof key, "%s_status_code", prefix);
    snprintf(code, sizeof code, "%lld", static_cast<long long>(state));
    kv_set(msg, key, code);
    snprintf(key, sizeof key, "%s_output", prefix);
    kv_set_text(msg, key, message);
    if (bar == nullptr) return;

    char line[k_output_size];
    copy_cut(line, bar + 1, eol);
    checks_parse_perf(b, name, line);
}

bool checks_run(kv_msg& msg, const config& cfg) {
    msg.count = 0;
    int n = std::min(cfg.nagios_count, CFG_MAX_CHECKS);
    if (n <= 0) return false;
    report_builder b(msg, 1);
    b.fits(1);
    kv_set(msg, "plugin", "nagios_runner");
    char output[k_output_size];
    for (int i = 0; i < n; ++i) {
        const nagios_check& check = cfg.nagios_checks[i];
        int state = run_check(check, cfg.nagios_timeout, output);
        if (g_monitor_stop.requested()) return false;
        checks_add(b, check.name, state, output);
    }
    b.warn_full("nagios_runner", k_unit_names, &g_full_warned);
    kv_set_dbl(msg, "_timestamp", clock_now());
    return true;
}

int checks_that_fit() {
    return report_builder::units_that_fit(1, 3, 1);
}

void plugin_nagios_runner(conn& c, const config& cfg) {
    kv_msg& msg = monitor_record();
    if (checks_run(msg, cfg)) monitor_send(c, msg, "nagios_runner");
}
