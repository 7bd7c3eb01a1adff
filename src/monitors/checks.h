// The check-command report: state, message and performance data of each
// configured check, following the Nagios plug-in convention. The parsing
// functions are pure and may be called from any thread; checks_run starts
// the commands one after the other through the shell and blocks until each
// has ended or timed out, on the monitor thread only (it honours
// g_monitor_stop).
#pragma once

#include "config/config.h"
#include "protocol/kv_msg.h"

constexpr int CHECK_UNKNOWN = 3;

// The state from a wait status: the exit code when the command exited with
// 0 to 3, otherwise (a signal, a code of 4 or more, a failed wait: -1) 3.
int checks_state(int wait_status);

// "OK", "WARNING", "CRITICAL" or "UNKNOWN"; anything else is "UNKNOWN".
const char* checks_state_text(int state);

// Adds the pairs of the performance data text (what follows the first '|'
// of the first line): "<name>_<label>" = value, and "<name>_<label>_uom" =
// unit when the unit is not empty. A label, value or unit longer than its
// buffer (127, 63, 15 characters) is cut; the parse goes on past the whole
// piece.
void checks_parse_perf(kv_msg& msg, const char* name, const char* perf);

// Adds the pairs of one check: "<name>_status", "<name>_status_code",
// "<name>_output" (the first line of output up to its first '|', at most
// 511 characters) and the performance data of that line.
void checks_add(kv_msg& msg, const char* name, int state, const char* output);

// Builds the whole report: "plugin", the pairs of every check in order,
// then "_timestamp". A check still running after cfg.nagios_timeout seconds
// (when above 0) has its process group killed; it is "UNKNOWN" with the
// first line it printed, or "timed out after N s" when it printed nothing.
// False when there are no checks or the run was stopped.
bool checks_run(kv_msg& msg, const config& cfg);
