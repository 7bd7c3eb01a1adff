// The reports. Each monitor builds its own record and sends it as "PLG" on
// the connection it is given. All but plugin_os_info run on the monitor
// thread only; plugin_os_info runs on the main thread.
#pragma once

#include "config/config.h"
#include "protocol/conn.h"

void plugin_os_info(conn& c, const config& cfg);
void plugin_cpu_monitor(conn& c);
void plugin_memory_monitor(conn& c);
void plugin_disk_monitor(conn& c, const config& cfg);
void plugin_network_monitor(conn& c, const config& cfg);
void plugin_ping_monitor(conn& c, const config& cfg);
void plugin_nagios_runner(conn& c, const config& cfg);

// Sends a finished report and logs "sent <plugin>" at DEBUG, unless the
// monitor thread has been asked to stop: a report cut short is never sent.
void monitor_send(conn& c, kv_msg& msg, const char* plugin);
