// The reports. Each monitor builds its own record and sends it as "PLG" on
// the connection it is given. All but plugin_os_info run on the monitor
// thread only; plugin_os_info runs on the main thread.
#pragma once

#include "config/config.h"
#include "protocol/conn.h"
#include "protocol/kv_msg.h"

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

// The monitor thread's one record, reused by every report: the monitors run
// one after the other, and a record is too big for any stack. Monitor thread
// only.
inline kv_msg& monitor_record() {
    static kv_msg msg;
    return msg;
}

// At start: one WARN for each monitor whose configured list cannot fit in one
// report ("ping_monitor: 32 hosts configured, 14 fit in one report"). Main
// thread, before the monitor thread starts.
void monitors_check_config(const config& cfg);
