// The agent's log. Both threads call zeb_log; it takes no lock of its own.
// g_log_level and g_use_syslog are settled before the monitor thread starts.
#pragma once

#include <cstdint>

enum zeb_log_level : int32_t {
    LOG_LVL_DEBUG = 0,
    LOG_LVL_INFO = 1,
    LOG_LVL_WARN = 2,
    LOG_LVL_ERROR = 3
};

extern int32_t g_log_level;  // lines below this level are dropped; 3 by default
extern bool g_use_syslog;    // daemon mode: bare messages to syslog

// Writes one line when level >= g_log_level: to syslog in daemon mode, else to
// standard error as "YYYY-mm-dd HH:MM:SS zeb LEVEL: message".
void zeb_log(int level, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
