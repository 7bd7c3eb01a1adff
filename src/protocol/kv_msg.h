// The message record: every message the agent sends or receives is built in
// one. A record belongs to one thread at a time and has no lock. It is large
// (about 270 KB), so it is never copied and lives as a long-lived object or a
// local of a thread with a big stack.
#pragma once

#include <cstdint>

constexpr int KV_MAX_PAIRS = 64;
constexpr int KV_KEY_SIZE = 128;
constexpr int KV_VALUE_SIZE = 4096;

struct kv_pair {
    char key[KV_KEY_SIZE];      // at most 127 bytes and a terminator
    char value[KV_VALUE_SIZE];  // at most 4095 bytes and a terminator
};

struct kv_msg {
    kv_pair pairs[KV_MAX_PAIRS];  // only the first `count` are valid
    int32_t count;                // emptied by its owner setting it to 0
};

// Appends a pair, cutting the key to 127 and the value to 4095 bytes. A full
// record (64 pairs) silently ignores further pairs. Never allocates.
void kv_set(kv_msg& msg, const char* key, const char* value);
// "%lld".
void kv_set_int(kv_msg& msg, const char* key, long long value);
// "inf" for either infinity, otherwise "%.5f" cut to 31 characters.
void kv_set_dbl(kv_msg& msg, const char* key, double value);

// The value of the first pair named key, or nullptr.
const char* kv_find(const kv_msg& msg, const char* key);
