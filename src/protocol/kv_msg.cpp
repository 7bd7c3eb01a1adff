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

const char* kv_find(const kv_msg& msg, const char* key) {
    for (int i = 0; i < msg.count && i < KV_MAX_PAIRS; i++)
        if (strcmp(msg.pairs[i].key, key) == 0) return msg.pairs[i].value;
    return nullptr;
}
