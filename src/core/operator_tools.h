// The operators' tools: zeb -t checks the configuration, zeb -T runs every
// report once and prints it. Both read the configuration as the agent would
// and send nothing. Main thread, in place of the agent's start-up; each
// returns the process's exit status.
#pragma once

// Checks the file named by -c (config_path) or the default one and writes
// the findings and the closing line to standard error; with -x the
// effective settings are logged first, as at start. Opens no socket and
// runs no monitor. 0 when there is no problem, 1 otherwise.
int tool_check_config(const char* config_path);

// Sends the system information report and runs every monitor once in the
// order of a pass (monitor_run_once), with the configuration as the agent
// would use it and agent_name as its name; each report goes through the
// same encoding and decoding as on its way to a server and is printed to
// standard output as zeb-listen prints a packet ("-" for the source).
// Nothing is sent. The stop signals end it early, their children killed.
// 0 once every report ran, 1 when a signal cut the run short.
int tool_test_reports(const char* config_path, const char* agent_name);
