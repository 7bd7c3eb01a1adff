#include "monitors/monitors.h"

// Placeholder until this monitor is built.
void plugin_cpu_monitor(conn& c) {
    (void)c;
}
