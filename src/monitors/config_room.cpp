#include "monitors/checks.h"
#include "monitors/monitors.h"
#include "monitors/ping/ping.h"
#include "platform/log.h"

void monitors_check_config(const config& cfg) {
    auto check = [](const char* plugin, int configured, int fit, const char* what) {
        if (configured > fit)
            zeb_log(LOG_LVL_WARN, "%s: %d %s configured, %d fit in one report", plugin, configured,
                    what, fit);
    };
    check("ping_monitor", cfg.ping_host_count, ping_hosts_that_fit(), "hosts");
    check("nagios_runner", cfg.nagios_count, checks_that_fit(), "checks");
}
