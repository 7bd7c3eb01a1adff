// The check of the configured lists against the room of one report, apart
// from monitors.cpp: it asks the ping and check rooms how much fits, and they
// build on monitors.cpp, so the two together would link in a circle.
#include "monitors/checks.h"
#include "monitors/monitors.h"
#include "monitors/ping/ping_report.h"
#include "platform/log.h"

void monitors_check_config(const config& cfg) {
    auto check = [](const char* plugin, int configured, int fit, const char* what) {
        if (configured > fit)
            zeb_log(LOG_LVL_WARN, "%s: %d %s configured, %d fit in one report", plugin, configured,
                    what, fit);
    };
    check("ping_monitor", cfg.ping_host_count, ping_hosts_that_fit(), "hosts");
    check("nagios_runner", cfg.nagios_count, checks_that_fit(), "checks");
    checks_warn_shared_keys(cfg);
}
