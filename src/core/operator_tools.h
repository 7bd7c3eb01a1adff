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
