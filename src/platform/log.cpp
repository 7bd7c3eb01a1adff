#include "platform/log.h"

#include <syslog.h>

#include <cstdarg>
#include <cstdio>
#include <ctime>

#include "platform/clock.h"

int32_t g_log_level = LOG_LVL_ERROR;
bool g_use_syslog = false;

namespace {

const char* const k_level_names[] = {"DEBUG", "INFO", "WARN", "ERROR"};

int syslog_priority(int level) {
    switch (level) {
        case LOG_LVL_DEBUG:
            return LOG_DEBUG;
        case LOG_LVL_INFO:
            return LOG_INFO;
        case LOG_LVL_WARN:
            return LOG_WARNING;
        default:
            return LOG_ERR;
    }
}

}  // namespace

void zeb_log(int level, const char* fmt, ...) {
    if (level < g_log_level) return;
    char msg[8192];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(msg, sizeof msg, fmt, ap);
    va_end(ap);
    if (g_use_syslog) {
        syslog(syslog_priority(level), "%s", msg);
        return;
    }
    char stamp[32];
    time_t now = clock_now_ts().tv_sec;
    struct tm local;
    localtime_r(&now, &local);
    strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
    const char* name = (level >= 0 && level <= 3) ? k_level_names[level] : "ERROR";
    // One write per line so that the two threads' lines never interleave.
    fprintf(stderr, "%s zeb %s: %s\n", stamp, name, msg);
}
