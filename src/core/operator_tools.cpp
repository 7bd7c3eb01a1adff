#include "core/operator_tools.h"

#include <cstdio>
#include <cstdlib>

#include "config/config.h"
#include "config/config_check.h"
#include "monitors/checks.h"
#include "monitors/disk.h"
#include "monitors/ping.h"

int tool_check_config(const char* config_path) {
    char default_path[512];
    config_default_path(default_path);
    const char* path = config_path != nullptr ? config_path : default_path;
    config_check check;
    check.read(path, config_path != nullptr);

    // What the monitors make of the settings: their clamps and the room of
    // one report.
    const config& cfg = check.settings();
    check.counts_as("ping_monitor", "count", cfg.ping_count, ping_count(cfg));
    check.counts_as("ping_monitor", "timeout", cfg.ping_timeout, ping_timeout(cfg));
    check.counts_as("disk_monitor", "timeout", cfg.disk_timeout, disk_timeout(cfg));
    check.counts_as("nagios_runner", "parallel", cfg.nagios_parallel, checks_parallel(cfg));
    check.fits("ping_monitor", "hosts", cfg.ping_host_count, ping_hosts_that_fit(), "host",
               "hosts");
    check.fits("nagios_runner", "commands", cfg.nagios_count, checks_that_fit(), "check", "checks");
    check.check_commands(getenv("PATH"));

    config_log(cfg);
    return check.report(stderr, path);
}
