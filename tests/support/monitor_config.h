// Test support: configuration records for the monitors run in process,
// with list entries added the way the configuration file's reader adds
// them: cut to their fields, ignored once a list is full.
#pragma once

#include <string>

#include "config/config.h"

// The defaults, as config_defaults gives them.
config default_config();

void add_check(config& cfg, const std::string& name, const std::string& command);
void add_ping_host(config& cfg, const std::string& host);
void add_disk_mount(config& cfg, const std::string& mount_point);
