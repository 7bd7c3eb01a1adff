#include "protocol/kv_msg.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstring>

// The one append: a pair's texts go right after the last valid pair's, so
// that a record cut back by its owner reuses the room behind it.
void kv_append(kv_msg& msg, std::string_view key, std::string_view value, bool outside) {
    if (msg.count < 0) msg.count = 0;
    if (msg.count >= KV_MAX_PAIRS) return;
    kv_msg::pair_list& list = msg.pairs;
    size_t at = 0;
    if (msg.count > 0) {
        const char* last = list.text_ + list.at_[msg.count - 1].value;
        at = static_cast<size_t>(last - list.text_) + strlen(last) + 1;
    }
    key = key.substr(0, std::min(key.size(), static_cast<size_t>(KV_KEY_SIZE - 1)));
    value = value.substr(0, std::min(value.size(), static_cast<size_t>(KV_VALUE_SIZE - 1)));
    // Texts with a zero byte end there, as they would in a field of their own.
    key = key.substr(0, std::min(key.size(), strnlen(key.data(), key.size())));
    value = value.substr(0, std::min(value.size(), strnlen(value.data(), value.size())));
    char* out = list.text_ + at;
    memcpy(out, key.data(), key.size());
    out[key.size()] = '\0';
    char* v = out + key.size() + 1;
    memcpy(v, value.data(), value.size());
    v[value.size()] = '\0';
    if (outside) kv_text_clean(v);
    list.at_[msg.count] = {static_cast<uint32_t>(at), static_cast<uint32_t>(v - list.text_)};
    msg.count++;
}

void kv_set(kv_msg& msg, std::string_view key, std::string_view value) {
    kv_append(msg, key, value, false);
}

void kv_set_int(kv_msg& msg, std::string_view key, long long value) {
    char buf[32];
    snprintf(buf, sizeof buf, "%lld", value);
    kv_set(msg, key, buf);
}

void kv_set_dbl(kv_msg& msg, std::string_view key, double value) {
    char buf[32];
    // Both infinities pass this test, but a NaN does not and is formatted by the other branch.
    if (std::fabs(value) > DBL_MAX)
        snprintf(buf, sizeof buf, "inf");
    else
        snprintf(buf, sizeof buf, "%.5f", value);
    kv_set(msg, key, buf);
}

void kv_set_text(kv_msg& msg, std::string_view key, std::string_view value) {
    kv_append(msg, key, value, true);
}

void kv_text_clean(char* text) {
    for (char* p = text; *p != '\0'; p++)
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
size_t wire_scan(std::string_view value, int limit, int* pairs) {
    constexpr size_t none = std::string_view::npos;
    int n = 1;
    for (size_t semi = value.find(';'); semi != none; semi = value.find(';', semi + 1)) {
        size_t next = value.find(';', semi + 1);
        std::string_view piece =
            value.substr(semi + 1, next != none ? next - semi - 1 : std::string_view::npos);
        // A piece without '=' is dropped by the receiver: it makes no pair.
        if (piece.find('=') == none) continue;
        // With "a;b=1;c=2" and limit 2, b=1 is the second pair and the ';' at index 5 ends the
        // scan, leaving "a;b=1".
        if (limit > 0 && n == limit) {
            *pairs = n;
            return semi;
        }
        n++;
    }
    *pairs = n;
    return value.size();
}

}  // namespace

int kv_wire_pairs(std::string_view value) {
    int n;
    wire_scan(value, 0, &n);
    return n;
}

size_t kv_wire_cut(std::string_view value, int max_pairs) {
    int n;
    return wire_scan(value, max_pairs < 1 ? 1 : max_pairs, &n);
}

const char* kv_find(const kv_msg& msg, std::string_view key) {
    for (int i = 0; i < msg.count && i < KV_MAX_PAIRS; i++)
        if (msg.pairs[i].key == key) return msg.pairs[i].value;
    return nullptr;
}
