// The disk report: the output of "df -P" turned into one '@' JSON object
// keyed by mount point. The parsing functions are pure and may be called
// from any thread; disk_run starts df and blocks until it has ended, on the
// monitor thread only (it honours g_monitor_stop).
#pragma once

#include <cstddef>

#include "config/config.h"
#include "monitors/report_json.h"
#include "protocol/kv_msg.h"

// Lines of command output are read the way a 512-byte line buffer reads
// them: a line longer than 511 characters comes in pieces of 511, each
// handled as a line of its own.
constexpr size_t MONITOR_LINE_SIZE = 512;

// Copies mount into out, writing '\' before every '"' and '\' and each ';'
// as \u003b (which decodes to the same name but cannot split the record);
// other bytes, control characters included, are copied unchanged. Stops once more than
// 509 characters have been written.
void disk_escape(const char* mount, char (&out)[MONITOR_LINE_SIZE]);

// Adds one entry for each line of df's output after the header that has
// the six fields and passes cfg's mount filter. An entry that does not fit
// the 512-byte entry buffer or the text's 4093-character limit is dropped;
// later entries are still tried. False when no entry was added.
bool disk_parse(const char* text, size_t len, const config& cfg, report_json& json);

// Builds the whole report from df's output: "plugin", "partitions" and
// "_timestamp" = now. False (msg left empty) when there is nothing to send.
bool disk_report(kv_msg& msg, const char* text, size_t len, const config& cfg, double now);

// Runs "df -P" (no shell; its standard error stays the agent's) and builds
// the report. False when df could not run, printed no entry or was stopped.
bool disk_run(kv_msg& msg, const config& cfg);
