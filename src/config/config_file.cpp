#include <cstdio>
#include <cstdlib>

#include "config/config.h"

// Placeholder until the configuration file is read.
void config_load(config* cfg, const char* path) {
    (void)cfg;
    (void)path;
}

void config_log(const config& cfg) {
    (void)cfg;
}

void config_default_path(char* out) {
    const char* home = getenv("HOME");
    snprintf(out, 512, "%s/.zeb.json", home ? home : "");
}
