#include "monitors/monitors.h"

// Placeholder until this monitor is built.
void plugin_memory_monitor(conn& c) {
    (void)c;
}
