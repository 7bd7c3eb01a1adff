#include "config/config.h"

#include <cstring>

void config_defaults(config* cfg) {
    memset(cfg, 0, sizeof *cfg);
    cfg->hb_port = 50003;
    cfg->interval = 10;
    cfg->ping_interval = 60;
    cfg->ping_count = 3;
    cfg->ping_timeout = CFG_DEFAULT_PING_TIMEOUT;
    cfg->nagios_interval = 300;
    cfg->nagios_timeout = 30;
    cfg->nagios_parallel = CFG_DEFAULT_CHECKS_PARALLEL;
    cfg->cpu_interval = 300;
    cfg->memory_interval = 300;
    cfg->disk_interval = 300;
    cfg->disk_timeout = CFG_DEFAULT_DISK_TIMEOUT;
    cfg->network_interval = 300;
    strcpy(cfg->skip_interfaces[0], "lo");
    cfg->skip_interface_count = 1;
    cfg->server_commands = 1;
    cfg->auth_window = CFG_DEFAULT_AUTH_WINDOW;
    cfg->resolve_interval = CFG_DEFAULT_RESOLVE_INTERVAL;
}

int32_t config_ping_count(const config& cfg) {
    return cfg.ping_count > 0 ? cfg.ping_count : 1;
}

int32_t config_ping_timeout(const config& cfg) {
    return cfg.ping_timeout > 0 ? cfg.ping_timeout : CFG_DEFAULT_PING_TIMEOUT;
}

int32_t config_disk_timeout(const config& cfg) {
    return cfg.disk_timeout > 0 ? cfg.disk_timeout : CFG_DEFAULT_DISK_TIMEOUT;
}

int32_t config_checks_parallel(const config& cfg) {
    return cfg.nagios_parallel > 0 ? cfg.nagios_parallel : CFG_DEFAULT_CHECKS_PARALLEL;
}

int32_t config_auth_window(const config& cfg) {
    return cfg.auth_window > 0 ? cfg.auth_window : CFG_DEFAULT_AUTH_WINDOW;
}
