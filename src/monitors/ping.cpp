#include "monitors/monitors.h"

// Placeholder until this monitor is built.
void plugin_ping_monitor(conn& c, const config& cfg) {
    (void)c;
    (void)cfg;
}
