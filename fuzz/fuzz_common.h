// Shared by the fuzz targets: the input as a NUL-terminated text, and one
// long-lived record (records are too large to build per input).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "config/config.h"
#include "protocol/kv_msg.h"

inline std::string fuzz_text(const uint8_t* data, size_t size) {
    return std::string(reinterpret_cast<const char*>(data), size);
}

inline kv_msg& fuzz_record() {
    static kv_msg msg;
    msg.count = 0;
    return msg;
}

// Touches every stored text so that a missing terminator shows as an overread.
inline size_t fuzz_touch(const kv_msg& msg) {
    size_t n = 0;
    for (int i = 0; i < msg.count; i++) {
        for (const char* p = msg.pairs[i].key; *p; p++) n++;
        for (const char* p = msg.pairs[i].value; *p; p++) n++;
    }
    return n;
}

// The default configuration, built once.
inline const config& fuzz_default_config() {
    static config cfg;
    static bool init = false;
    if (!init) {
        config_defaults(&cfg);
        init = true;
    }
    return cfg;
}
