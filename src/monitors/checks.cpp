#include "monitors/checks.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>

#include "platform/clock.h"
#include "platform/failure_log.h"
#include "platform/log.h"
#include "protocol/report_builder.h"

namespace {

// The first line of a check's output, at most.
constexpr size_t k_line_size = 4096;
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

    char line[k_line_size];
    copy_cut(line, bar + 1, eol);
    checks_parse_perf(b, name, line);
}

int checks_parallel(const config& cfg) {
    return cfg.nagios_parallel > 0 ? cfg.nagios_parallel : CHECKS_DEFAULT_PARALLEL;
}

void checks_commands::start_more(child_set& set, const config& cfg) {
    int parallel = checks_parallel(cfg);
    while (running_ < parallel && next_ < count_) {
        int i = next_++;
        const nagios_check& check = cfg.nagios_checks[i];
        check_run& run = runs_[i];
        char* out = output(i);
        memset(out, 0, k_output_size);
        run.id = -1;
        run.state = CHECK_UNKNOWN;
        char name[32];
        snprintf(name, sizeof name, "check:%d", i);
        if (set.alive(name)) {
            zeb_log(LOG_LVL_WARN, "%s still running from an earlier pass", check.name);
            snprintf(out, k_output_size, "still running from an earlier pass");
            continue;
        }
        child_spec spec;
        spec.shell_command = check.command;
        spec.name = name;
        spec.timeout_s = cfg.nagios_timeout;
        // One bounded read: a command that keeps writing past it is not read further.
        spec.out = out;
        spec.cap = k_output_size - 1;
        run.id = set.start(spec);
        if (run.id < 0) {
            g_start_failure.failed("cannot start check %s: %s", check.name,
                                   strerror(set.start_error()));
            continue;
        }
        g_start_failure.worked();
        ++running_;
    }
}

bool checks_commands::begin(child_set& set, const config& cfg) {
    count_ = std::min(cfg.nagios_count, CFG_MAX_CHECKS);
    next_ = 0;
    running_ = 0;
    stopped_ = false;
    if (count_ <= 0) return false;
    // Not zeroed here: each check clears its own part, so only the pages in use are touched.
    if (!outputs_)
        outputs_ = std::make_unique_for_overwrite<char[]>(CFG_MAX_CHECKS * k_output_size);
    start_more(set, cfg);
    return true;
}

bool checks_commands::advance(child_set& set, const config& cfg) {
    for (int i = 0; i < next_; ++i) {
        check_run& run = runs_[i];
        if (run.id < 0 || !set.done(run.id)) continue;
        child_result r = set.take(run.id);
        run.id = -1;
        --running_;
        if (r.stopped) stopped_ = true;
        if (r.timed_out) {
            char* out = output(i);
            if (r.len == 0)
                snprintf(out, k_output_size, "timed out after %d s",
                         static_cast<int>(cfg.nagios_timeout));
            run.state = CHECK_UNKNOWN;
        } else {
            run.state = checks_state(r.status);
        }
    }
    if (!stopped_) start_more(set, cfg);
    return running_ == 0 && (next_ == count_ || stopped_);
}

bool checks_commands::report(kv_msg& msg, const config& cfg) {
    msg.count = 0;
    if (stopped_ || count_ <= 0) return false;
    report_builder b(msg, 1);
    b.fits(1);
    kv_set(msg, "plugin", "nagios_runner");
    for (int i = 0; i < count_; ++i)
        checks_add(b, cfg.nagios_checks[i].name, runs_[i].state, output(i));
    b.warn_full("nagios_runner", k_unit_names, &g_full_warned);
    kv_set_dbl(msg, "_timestamp", clock_now());
    return true;
}

bool checks_run(kv_msg& msg, const config& cfg, child_set& set) {
    auto checks = std::make_unique<checks_commands>();
    return child_monitor_run(*checks, set, cfg, msg);
}

int checks_that_fit() {
    return report_builder::units_that_fit(1, 3, 1);
}
