// The check-command report: state, message and performance data of each
// configured check, following the Nagios plug-in convention. The parsing
// functions are pure and may be called from any thread; checks_commands runs
// on the monitor thread only, through its set of children.
#pragma once

#include <memory>
#include <span>
#include <string_view>

#include "config/config.h"
#include "monitors/monitors.h"
#include "platform/child_set.h"
#include "protocol/kv_msg.h"
#include "protocol/report_builder.h"

constexpr int CHECK_UNKNOWN = 3;
// The longest performance label and value that are reported; a longer one
// is left out whole. A label of 63 keeps "<name>_<label>" within a key.
constexpr size_t CHECK_PERF_LABEL_MAX = 63;
constexpr size_t CHECK_PERF_VALUE_MAX = 63;

// The state from a wait status: the exit code when the command exited with
// 0 to 3, otherwise (a signal, a code of 4 or more, a failed wait: -1) 3.
int checks_state(int wait_status);

// "OK", "WARNING", "CRITICAL" or "UNKNOWN"; anything else is "UNKNOWN".
const char* checks_state_text(int state);

// The key prefix that a check reports under: its name with ';' and '='
// written as '_', and for the second and later checks whose prefix would be
// the same, "_2", "_3" ... behind it (a suffix that is itself some check's
// prefix is skipped).
struct check_key {
    char prefix[72];   // unique within the report
    char shared[64];   // the prefix its name gives, before any suffix
    int same_as = -1;  // the earlier check whose prefix it was given, or -1
};

// The prefixes of every check of cfg, in configuration order, into keys
// (at least cfg.nagios_count entries). Returns how many were suffixed.
int checks_keys(const config& cfg, std::span<check_key> keys);

// For check i, suffixed as k says: "checks "a;b" and "a_b" share the key
// a_b; the second reports as a_b_2".
void checks_shared_key_text(const config& cfg, int i, const check_key& k, char (&text)[512]);

// At start: WARN "nagios_runner: checks "a;b" and "a_b" share the key a_b;
// the second reports as a_b_2" for each suffixed check. Returns how many.
int checks_warn_shared_keys(const config& cfg);

// What a check has been warned about, so that each WARN comes once per start.
struct check_warned {
    bool long_label = false;
    bool long_value = false;
};

// One check as the report names it.
struct check_names {
    const char* name;    // as configured: the log names it so
    const char* prefix;  // its unique key prefix
    check_warned* warned;
};

// Adds the pairs of one line of performance data: "<prefix>_<label>" =
// value, and "<prefix>_<label>_uom" = unit when the unit is not empty; each
// value with its unit is one unit of the report. Inside a quoted label ''
// stands for one quote. A label or value longer than 63 characters is left
// out whole, with WARN "check <name>: performance label longer than 63
// characters left out" or "check <name>: performance value <label> longer
// than 63 characters left out" once per check; a unit longer than 15 is
// cut. The text ends at its first zero byte. In keys ';' and '=' of the
// label become '_'; in values ';' becomes ','.
void checks_parse_perf(report_builder& b, const check_names& check, std::string_view perf);

// Adds the pairs of one check when its three fit: "<prefix>_status",
// "<prefix>_status_code", "<prefix>_output" (the first line of output up to
// its first '|', at most 511 characters, ';' written as ','), then its
// performance data as far as it fits: the first line's text after its '|',
// then, from the first '|' of the lines that follow, everything to the end
// of the output. A '\r' before a line's end is dropped. cut: the command
// wrote more than output holds, so its last piece (after the last blank or
// line end) may be incomplete and is not read as performance data.
void checks_add(report_builder& b, const check_names& check, int state, std::string_view output,
                bool cut);

// How many checks fit in one report, counting their three pairs each.
int checks_that_fit();

// The check commands through the set, up to cfg.nagios_parallel at once (0
// or less: CFG_DEFAULT_CHECKS_PARALLEL; 1 runs them one after another), each
// as a command line of its own (child_spec.command) under its own deadline.
// A check still running after cfg.nagios_timeout seconds (when above 0) has
// its process group killed; it is "UNKNOWN" with the first line it printed,
// or "timed out after N s" when it printed nothing. A check whose earlier
// run is still there (stuck past SIGKILL) is not started again: WARN "<name>
// still running from an earlier pass", and it is "UNKNOWN" with that text.
// The report lists the checks in configuration order, whatever order they
// end in: "plugin", the pairs of every check as far as they fit (WARN
// "nagios_runner: N checks left out, the report is full" once per start
// otherwise), then "_timestamp".
class checks_commands : public monitor_job {
  public:
    bool begin(child_set& set, const config& cfg) override;
    bool advance(child_set& set, const config& cfg) override;
    bool report(kv_msg& msg, const config& cfg) override;

  private:
    struct check_run {
        int id = -1;
        int state = CHECK_UNKNOWN;
        size_t len = 0;  // bytes of output
        check_warned warned;
    };
    static constexpr size_t k_output_size = 4096;
    void start_more(child_set& set, const config& cfg);
    char* output(int i) { return outputs_.get() + static_cast<size_t>(i) * k_output_size; }

    check_run runs_[CFG_MAX_CHECKS];
    std::unique_ptr<char[]> outputs_;    // k_output_size for each check, on the first run
    std::unique_ptr<check_key[]> keys_;  // CFG_MAX_CHECKS, on the first run
    int count_ = 0;
    int next_ = 0;     // the next check to start
    int running_ = 0;  // started and without a result
    bool stopped_ = false;
};
