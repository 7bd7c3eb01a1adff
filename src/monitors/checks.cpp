#include "monitors/monitors.h"

// Placeholder until this monitor is built.
void plugin_nagios_runner(conn& c, const config& cfg) {
    (void)c;
    (void)cfg;
}
