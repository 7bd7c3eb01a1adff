// The check-command report: state, message and performance data of each
// configured check, following the Nagios plug-in convention. The parsing
// functions are pure and may be called from any thread; checks_commands runs
// on the monitor thread only, through its set of children.
#pragma once

#include <memory>
#include <string_view>

#include "config/config.h"
#include "monitors/monitors.h"
#include "platform/child_set.h"
#include "protocol/kv_msg.h"
#include "protocol/report_builder.h"

constexpr int CHECK_UNKNOWN = 3;

// The state from a wait status: the exit code when the command exited with
// 0 to 3, otherwise (a signal, a code of 4 or more, a failed wait: -1) 3.
int checks_state(int wait_status);

// "OK", "WARNING", "CRITICAL" or "UNKNOWN"; anything else is "UNKNOWN".
const char* checks_state_text(int state);

// Adds the pairs of the performance data text (what follows the first '|'
// of the first line): "<name>_<label>" = value, and "<name>_<label>_uom" =
// unit when the unit is not empty; each value with its unit is one unit of
// the report. A label, value or unit longer than its buffer (127, 63, 15
// characters) is cut; the parse goes on past the whole piece. The text ends
// at its first zero byte. In the keys, ';' and '=' of the name and the label
// become '_'; in the values ';' becomes ','.
void checks_parse_perf(report_builder& b, const char* name, std::string_view perf);

// Adds the pairs of one check when its three fit: "<name>_status",
// "<name>_status_code", "<name>_output" (the first line of output up to its
// first '|', at most 511 characters, ';' written as ','), then the
// performance data of that line as far as it fits.
void checks_add(report_builder& b, const char* name, int state, const char* output);

// How many checks fit in one report, counting their three pairs each.
int checks_that_fit();

// The check commands through the set, up to cfg.nagios_parallel at once (0
// or less: CFG_DEFAULT_CHECKS_PARALLEL; 1 runs them one after another), each
// through the shell under its own deadline. A check still running after
// cfg.nagios_timeout seconds (when above 0) has its process group killed; it
// is "UNKNOWN" with the first line it printed, or "timed out after N s" when
// it printed nothing. A check whose earlier run is still there (stuck past
// SIGKILL) is not started again: WARN "<name> still running from an earlier
// pass", and it is "UNKNOWN" with that text. The report lists the checks in
// configuration order, whatever order they end in.
class checks_commands : public monitor_job {
  public:
    bool begin(child_set& set, const config& cfg) override;
    bool advance(child_set& set, const config& cfg) override;
    bool report(kv_msg& msg, const config& cfg) override;

  private:
    struct check_run {
        int id = -1;
        int state = CHECK_UNKNOWN;
    };
    static constexpr size_t k_output_size = 4096;
    void start_more(child_set& set, const config& cfg);
    char* output(int i) { return outputs_.get() + static_cast<size_t>(i) * k_output_size; }

    check_run runs_[CFG_MAX_CHECKS];
    std::unique_ptr<char[]> outputs_;  // k_output_size for each check, on the first run
    int count_ = 0;
    int next_ = 0;     // the next check to start
    int running_ = 0;  // started and without a result
    bool stopped_ = false;
};

// One whole run, blocking until every check has ended: "plugin", the pairs
// of every check in order as far as they fit (WARN "nagios_runner: N checks
// left out, the report is full" once per start otherwise), then
// "_timestamp". False when there are no checks or the run was stopped.
bool checks_run(kv_msg& msg, const config& cfg, child_set& set);
