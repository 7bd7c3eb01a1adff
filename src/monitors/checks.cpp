#include "monitors/checks.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>

#include "monitors/report_keys.h"
#include "platform/clock.h"
#include "platform/failure_log.h"
#include "platform/log.h"
#include "platform/text_cut.h"
#include "protocol/report_builder.h"

namespace {

// The performance data of a check's first line is read up to this size less
// one.
constexpr size_t k_perf_size = 4096;
constexpr int k_checks = 0;  // the kinds of unit of the report
constexpr int k_values = 1;

constexpr size_t k_none = std::string_view::npos;

bool is_value_char(char ch) {
    return (ch >= '0' && ch <= '9') || ch == '-' || ch == '.';
}

// Takes the first n characters off the front of text (all when n is k_none).
std::string_view take(std::string_view& text, size_t n) {
    std::string_view front = text.substr(0, n);
    text.remove_prefix(front.size());
    return front;
}

// The field at the front of text: up to a blank, a ';' or the end.
std::string_view take_field(std::string_view& text) {
    return take(text, text.find_first_of(" ;"));
}

// Takes the label off the front of text, which is not empty (up to the '='
// of an unquoted label, past the closing quote of a quoted one); false when
// the text holds no further label.
bool read_label(std::string_view& text, char (&label)[128]) {
    if (text.front() == '\'') {
        size_t close = text.find('\'', 1);
        if (close == k_none) return false;
        text_cut(label, text.substr(1, close - 1));
        text.remove_prefix(close + 1);
        return true;
    }
    size_t eq = text.find('=');
    if (eq == k_none) return false;
    text_cut(label, take(text, eq));
    return true;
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
    snprintf(key, sizeof key, "%s_%s%s", name, label, k_check_uom_suffix);
    kv_set_text(b.msg(), key, unit);
}

// The check name as a key prefix.
void key_prefix(const char* name, char (&out)[64]) {
    text_cut(out, name);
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

void checks_parse_perf(report_builder& b, const char* name, std::string_view perf) {
    char prefix[64];
    key_prefix(name, prefix);
    // Text from outside: it ends at its first zero byte.
    std::string_view rest = perf.substr(0, perf.find('\0'));
    for (;;) {
        take(rest, rest.find_first_not_of(' '));
        if (rest.empty()) return;
        char label[128];
        if (!read_label(rest, label)) return;
        if (rest.empty() || rest.front() != '=') {  // a quoted label without a value
            take(rest, rest.find(' '));
            continue;
        }
        rest.remove_prefix(1);
        size_t v = 0;
        while (v < rest.size() && is_value_char(rest[v])) ++v;
        char value[64];
        text_cut(value, take(rest, v));
        char unit[16];
        text_cut(unit, take_field(rest));
        add_perf_pair(b, prefix, label, value, unit);
        // Warning, critical, minimum, maximum: never reported.
        for (int i = 0; i < 4 && !rest.empty() && rest.front() == ';'; ++i) {
            rest.remove_prefix(1);
            take_field(rest);
        }
    }
}

void checks_add(report_builder& b, const char* name, int state, const char* output) {
    if (!b.fits(3, k_checks)) return;
    std::string_view first(output);
    first = first.substr(0, first.find('\n'));
    size_t bar = first.find('|');
    char message[512];
    text_cut(message, first.substr(0, bar));

    char prefix[64];
    key_prefix(name, prefix);
    kv_msg& msg = b.msg();
    char key[128];
    char code[32];
    snprintf(key, sizeof key, "%s%s", prefix, k_check_status_suffix);
    kv_set(msg, key, checks_state_text(state));
    snprintf(key, sizeof key, "%s%s", prefix, k_check_status_code_suffix);
    snprintf(code, sizeof code, "%lld", static_cast<long long>(state));
    kv_set(msg, key, code);
    snprintf(key, sizeof key, "%s%s", prefix, k_check_output_suffix);
    kv_set_text(msg, key, message);
    if (bar == k_none) return;
    checks_parse_perf(b, name, first.substr(bar + 1, k_perf_size - 1));
}

void checks_commands::start_more(child_set& set, const config& cfg) {
    int parallel = config_checks_parallel(cfg);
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
    kv_set(msg, "plugin", k_plugin_checks);
    for (int i = 0; i < count_; ++i)
        checks_add(b, cfg.nagios_checks[i].name, runs_[i].state, output(i));
    b.warn_full("nagios_runner", k_unit_names, &g_full_warned);
    kv_set_dbl(msg, "_timestamp", clock_now());
    return true;
}

bool checks_run(kv_msg& msg, const config& cfg, child_set& set) {
    auto checks = std::make_unique<checks_commands>();
    return monitor_job_run(*checks, set, cfg, msg);
}

int checks_that_fit() {
    return report_builder::units_that_fit(1, 3, 1);
}
