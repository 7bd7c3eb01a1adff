#include "protocol/kv_msg.h"

#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace {

// Copies at most size - 1 bytes and always terminates.
void copy_cut(char* dst, const char* src, size_t size) {
    size_t n = strnlen(src, size - 1);
    memcpy(dst, src, n);
    dst[n] = '\0';
}

}  // namespace

void kv_set(kv_msg& msg, const char* key, const char* value) {
    if (msg.count >= KV_MAX_PAIRS) return;
    kv_pair& p = msg.pairs[msg.count];
    copy_cut(p.key, key, sizeof p.key);
    copy_cut(p.value, value, sizeof p.value);
    msg.count++;
}

void kv_set_int(kv_msg& msg, const char* key, long long value) {
    char buf[32];
    snprintf(buf, sizeof buf, "%lld", value);
    kv_set(msg, key, buf);
}

void kv_set_dbl(kv_msg& msg, const char* key, double value) {
    char buf[32];
    if (std::fabs(value) > DBL_MAX)
        snprintf(buf, sizeof buf, "inf");
    else
        snprintf(buf, sizeof buf, "%.5f", value);
    kv_set(msg, key, buf);
}

void kv_set_text(kv_msg& msg, const char* key, const char* value) {
    if (msg.count >= KV_MAX_PAIRS) return;
    kv_set(msg, key, value);
    for (char* p = msg.pairs[msg.count - 1].value; *p != '\0'; p++)
        if (*p == ';') *p = ',';
}

void kv_key_clean(char* key) {
    for (char* p = key; *p != '\0'; p++)
        if (*p == ';' || *p == '=') *p = '_';
}

namespace {

// Counts the pairs that value makes on the wire, stopping at the ';' that
// would start pair number limit + 1 (limit 0: no limit). Returns the length
// of what was counted.
size_t wire_scan(const char* value, int limit, int* pairs) {
    int n = 1;
    for (const char* semi = strchr(value, ';'); semi != nullptr; semi = strchr(semi + 1, ';')) {
        const char* next = strchr(semi + 1, ';');
        size_t piece = next != nullptr ? static_cast<size_t>(next - semi - 1) : strlen(semi + 1);
        // A piece without '=' is dropped by the receiver: it makes no pair.
        if (memchr(semi + 1, '=', piece) == nullptr) continue;
        if (limit > 0 && n == limit) {
            *pairs = n;
            return static_cast<size_t>(semi - value);
        }
        n++;
    }
    *pairs = n;
    return strlen(value);
}

}  // namespace

int kv_wire_pairs(const char* value) {
    int n;
    wire_scan(value, 0, &n);
    return n;
}

size_t kv_wire_cut(const char* value, int max_pairs) {
    int n;
    return wire_scan(value, max_pairs < 1 ? 1 : max_pairs, &n);
}

const char* kv_find(const kv_msg& msg, const char* key) {
    for (int i = 0; i < msg.count && i < KV_MAX_PAIRS; i++)
        if (strcmp(msg.pairs[i].key, key) == 0) return msg.pairs[i].value;
    return nullptr;
}
