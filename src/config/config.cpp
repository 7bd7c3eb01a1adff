#include "config/config.h"

#include <cstring>

void config_defaults(config* cfg) {
    memset(cfg, 0, sizeof *cfg);
    cfg->hb_port = 50003;
    cfg->interval = 10;
    cfg->ping_interval = 60;
    cfg->ping_count = 3;
    cfg->ping_timeout = 5;
    cfg->nagios_interval = 300;
    cfg->nagios_timeout = 30;
    cfg->nagios_parallel = 4;
    cfg->cpu_interval = 300;
    cfg->memory_interval = 300;
    cfg->disk_interval = 300;
    cfg->disk_timeout = 30;
    cfg->network_interval = 300;
    strcpy(cfg->skip_interfaces[0], "lo");
    cfg->skip_interface_count = 1;
    cfg->server_commands = 1;
}
