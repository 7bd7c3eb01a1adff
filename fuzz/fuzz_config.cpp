/*
 * Parses the input as JSON and, when the top value is an object, applies it over the default
 * settings. It then traps if the owner text has lost its terminator or a list count has left its
 * range.
 */
#include <cstring>

#include "config/config.h"
#include "config/json.h"
#include "fuzz_common.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string text = fuzz_text(data, size);
    jval* top = nullptr;
    jparse_value(text.c_str(), &top);
    if (top != nullptr && top->type == J_OBJECT) {
        static config cfg;
        // The record is static and outlives the input, so the defaults are set again before each
        // apply.
        config_defaults(&cfg);
        config_apply(&cfg, top);
        // Every text field must stay terminated and every count within its list.
        if (strnlen(cfg.owner, sizeof cfg.owner) == sizeof cfg.owner) __builtin_trap();
        if (cfg.ping_host_count < 0 || cfg.ping_host_count > CFG_MAX_PING_HOSTS) __builtin_trap();
        if (cfg.nagios_count < 0 || cfg.nagios_count > CFG_MAX_CHECKS) __builtin_trap();
        if (cfg.disk_mount_count < 0 || cfg.disk_mount_count > CFG_MAX_MOUNTS) __builtin_trap();
        if (cfg.skip_interface_count < 0 || cfg.skip_interface_count > CFG_MAX_SKIP_IFACES)
            __builtin_trap();
    }
    jval_free(top);
    return 0;
}
