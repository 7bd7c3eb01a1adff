/*
 * Fills config records for tests by appending to fixed-size arrays, each with its own count.
 */
#include "support/monitor_config.h"

#include <cstdio>

config default_config() {
    config cfg;
    config_defaults(&cfg);
    return cfg;
}

void add_check(config& cfg, const std::string& name, const std::string& command) {
    if (cfg.nagios_count >= CFG_MAX_CHECKS) return;
    // The full-list check must come first: the old count is the new entry's index.
    nagios_check& n = cfg.nagios_checks[cfg.nagios_count++];
    snprintf(n.name, sizeof n.name, "%s", name.c_str());
    snprintf(n.command, sizeof n.command, "%s", command.c_str());
}

void add_ping_host(config& cfg, const std::string& host) {
    if (cfg.ping_host_count >= CFG_MAX_PING_HOSTS) return;
    char* entry = cfg.ping_hosts[cfg.ping_host_count++];
    // entry is a bare pointer, so the limit comes from the array element; sizeof entry would be
    // the pointer's size.
    snprintf(entry, sizeof cfg.ping_hosts[0], "%s", host.c_str());
}

void add_disk_mount(config& cfg, const std::string& mount_point) {
    if (cfg.disk_mount_count >= CFG_MAX_MOUNTS) return;
    char* entry = cfg.disk_mounts[cfg.disk_mount_count++];
    snprintf(entry, sizeof cfg.disk_mounts[0], "%s", mount_point.c_str());
}
