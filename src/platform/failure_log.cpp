#include "platform/failure_log.h"

#include <cstdarg>
#include <cstdio>

#include "platform/log.h"

void failure_log::failed(const char* fmt, ...) {
    if (failing_.exchange(true, std::memory_order_relaxed)) return;
    char text[1024];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    zeb_log(LOG_LVL_WARN, "%s", text);
}
