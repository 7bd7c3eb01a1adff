#include "monitors/checks.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>

#include "monitors/report_keys.h"
#include "platform/clock.h"
#include "platform/failure_log.h"
#include "platform/line_pieces.h"
#include "platform/log.h"
#include "platform/text_cut.h"
#include "protocol/report_builder.h"

namespace {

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

// A label as read: at most CHECK_PERF_LABEL_MAX characters are kept, and
// whether there were more.
struct perf_label {
    char text[CHECK_PERF_LABEL_MAX + 1] = "";
    size_t len = 0;
    bool too_long = false;

    void add(char ch) {
        if (len == CHECK_PERF_LABEL_MAX) {
            too_long = true;
            return;
        }
        text[len++] = ch;
        text[len] = '\0';
    }
};

// Takes the label off the front of text, which is not empty (up to the '='
// of an unquoted label, past the closing quote of a quoted one, where ''
// stands for one quote); false when the text holds no further label.
bool read_label(std::string_view& text, perf_label& label) {
    if (text.front() == '\'') {
        for (size_t i = 1; i < text.size(); ++i) {
            if (text[i] != '\'') {
                label.add(text[i]);
            } else if (i + 1 < text.size() && text[i + 1] == '\'') {
                label.add('\'');
                ++i;
            } else {
                text.remove_prefix(i + 1);
                return true;
            }
        }
        return false;
    }
    size_t eq = text.find('=');
    if (eq == k_none) return false;
    for (char ch : take(text, eq)) label.add(ch);
    return true;
}

// A value and its unit are one unit of the report: both or neither.
void add_perf_pair(report_builder& b, const char* prefix, perf_label& label, std::string_view value,
                   const char* unit) {
    bool has_unit = unit[0] != '\0';
    if (!b.fits(has_unit ? 2 : 1, k_values)) return;
    kv_key_clean(label.text);
    char key[256];
    snprintf(key, sizeof key, "%s_%s", prefix, label.text);
    kv_set_text(b.msg(), key, value);
    if (!has_unit) return;
    snprintf(key, sizeof key, "%s_%s%s", prefix, label.text, k_check_uom_suffix);
    kv_set_text(b.msg(), key, unit);
}

// Says once per check why a piece of its performance data is missing.
void warn_left_out(const check_names& check, const perf_label& label) {
    bool& warned = label.too_long ? check.warned->long_label : check.warned->long_value;
    if (warned) return;
    warned = true;
    if (label.too_long)
        zeb_log(LOG_LVL_WARN, "check %s: performance label longer than %zu characters left out",
                check.name, CHECK_PERF_LABEL_MAX);
    else
        zeb_log(LOG_LVL_WARN, "check %s: performance value %s longer than %zu characters left out",
                check.name, label.text, CHECK_PERF_VALUE_MAX);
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

int checks_keys(const config& cfg, std::span<check_key> keys) {
    int count = std::min<int>(cfg.nagios_count, static_cast<int>(keys.size()));
    for (int i = 0; i < count; ++i) {
        text_cut(keys[i].shared, cfg.nagios_checks[i].name);
        kv_key_clean(keys[i].shared);
        keys[i].same_as = -1;
    }
    auto taken = [&](const char* prefix, int before) {
        for (int j = 0; j < count; ++j)
            if (strcmp(keys[j].shared, prefix) == 0) return true;
        for (int j = 0; j < before; ++j)
            if (strcmp(keys[j].prefix, prefix) == 0) return true;
        return false;
    };
    int renamed = 0;
    for (int i = 0; i < count; ++i) {
        check_key& k = keys[i];
        text_cut(k.prefix, k.shared);
        for (int j = 0; j < i && k.same_as < 0; ++j)
            if (strcmp(keys[j].shared, k.shared) == 0) k.same_as = j;
        if (k.same_as < 0) continue;
        // At most CFG_MAX_CHECKS prefixes are taken: one of that many
        // suffixes is free.
        for (int n = 2; n <= CFG_MAX_CHECKS + 1; ++n) {
            snprintf(k.prefix, sizeof k.prefix, "%s_%d", k.shared, n);
            if (!taken(k.prefix, i)) break;
        }
        ++renamed;
    }
    return renamed;
}

void checks_shared_key_text(const config& cfg, int i, const check_key& k, char (&text)[512]) {
    snprintf(text, sizeof text,
             "checks \"%s\" and \"%s\" share the key %s; the second reports as %s",
             cfg.nagios_checks[k.same_as].name, cfg.nagios_checks[i].name, k.shared, k.prefix);
}

int checks_warn_shared_keys(const config& cfg) {
    auto keys = std::make_unique<check_key[]>(CFG_MAX_CHECKS);
    int renamed = checks_keys(cfg, std::span<check_key>(keys.get(), CFG_MAX_CHECKS));
    for (int i = 0; renamed > 0 && i < cfg.nagios_count && i < CFG_MAX_CHECKS; ++i) {
        if (keys[i].same_as < 0) continue;
        char text[512];
        checks_shared_key_text(cfg, i, keys[i], text);
        zeb_log(LOG_LVL_WARN, "nagios_runner: %s", text);
    }
    return renamed;
}

void checks_parse_perf(report_builder& b, const check_names& check, std::string_view perf) {
    // Text from outside: it ends at its first zero byte.
    std::string_view rest = perf.substr(0, perf.find('\0'));
    for (;;) {
        take(rest, rest.find_first_not_of(' '));
        if (rest.empty()) return;
        perf_label label;
        if (!read_label(rest, label)) return;
        if (rest.empty() || rest.front() != '=') {  // a quoted label without a value
            take(rest, rest.find(' '));
            continue;
        }
        rest.remove_prefix(1);
        size_t v = 0;
        while (v < rest.size() && is_value_char(rest[v])) ++v;
        std::string_view value = take(rest, v);
        char unit[16];
        text_cut(unit, take_field(rest));
        // Warning, critical, minimum, maximum: never reported.
        for (int i = 0; i < 4 && !rest.empty() && rest.front() == ';'; ++i) {
            rest.remove_prefix(1);
            take_field(rest);
        }
        // A long value cut to its field would be another number.
        if (label.too_long || value.size() > CHECK_PERF_VALUE_MAX)
            warn_left_out(check, label);
        else
            add_perf_pair(b, check.prefix, label, value, unit);
    }
}

void checks_add(report_builder& b, const check_names& check, int state, std::string_view output,
                bool cut) {
    if (!b.fits(3, k_checks)) return;
    std::string_view all = output.substr(0, output.find('\0'));
    std::string_view rest = all;
    std::string_view first = line_take(rest);
    size_t bar = first.find('|');
    char message[512];
    text_cut(message, first.substr(0, bar));

    kv_msg& msg = b.msg();
    char key[128];
    char code[32];
    snprintf(key, sizeof key, "%s%s", check.prefix, k_check_status_suffix);
    kv_set(msg, key, checks_state_text(state));
    snprintf(key, sizeof key, "%s%s", check.prefix, k_check_status_code_suffix);
    snprintf(code, sizeof code, "%lld", static_cast<long long>(state));
    kv_set(msg, key, code);
    snprintf(key, sizeof key, "%s%s", check.prefix, k_check_output_suffix);
    kv_set_text(msg, key, message);

    // Performance data is read no further than the last whole piece.
    std::string_view perf = all;
    if (cut) perf = perf.substr(0, perf.find_last_of(" \n") + 1);
    first = line_take(perf);
    if (bar != k_none && bar < first.size()) checks_parse_perf(b, check, first.substr(bar + 1));
    size_t more = perf.find('|');
    if (more == k_none) return;
    perf.remove_prefix(more + 1);
    while (!perf.empty()) checks_parse_perf(b, check, line_take(perf));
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
        run.len = 0;
        char name[32];
        snprintf(name, sizeof name, "check:%d", i);
        if (set.alive(name)) {
            zeb_log(LOG_LVL_WARN, "%s still running from an earlier pass", check.name);
            run.len = static_cast<size_t>(
                snprintf(out, k_output_size, "still running from an earlier pass"));
            continue;
        }
        child_spec spec;
        spec.command = check.command;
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
    if (!keys_) keys_ = std::make_unique<check_key[]>(CFG_MAX_CHECKS);
    checks_keys(cfg, std::span<check_key>(keys_.get(), CFG_MAX_CHECKS));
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
        run.len = r.len;
        if (r.timed_out) {
            char* out = output(i);
            if (r.len == 0)
                run.len = static_cast<size_t>(snprintf(out, k_output_size, "timed out after %d s",
                                                       static_cast<int>(cfg.nagios_timeout)));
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
    for (int i = 0; i < count_; ++i) {
        check_run& run = runs_[i];
        check_names names = {cfg.nagios_checks[i].name, keys_[i].prefix, &run.warned};
        checks_add(b, names, run.state, std::string_view(output(i), run.len),
                   run.len >= k_output_size - 1);
    }
    b.warn_full(k_plugin_checks, k_unit_names, &g_full_warned);
    kv_set_dbl(msg, "_timestamp", clock_now());
    return true;
}

int checks_that_fit() {
    return report_builder::units_that_fit(1, 3, 1);
}
