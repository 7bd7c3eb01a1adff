#include "monitors/monitors.h"

// Placeholder until this monitor is built.
void plugin_os_info(conn& c, const config& cfg) {
    (void)c;
    (void)cfg;
}
