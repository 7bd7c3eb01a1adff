/*
 * Converts between lists of pairs and kv_msg records, and decodes frames into a fresh record.
 */
#include "support/records.h"

#include <algorithm>

#include "protocol/packet.h"

std::string kv_get(const kv_list& pairs, const std::string& key) {
    // An empty value looks the same as a missing key here; kv_has tells them apart.
    for (const auto& [k, v] : pairs)
        if (k == key) return v;
    return "";
}

bool kv_has(const kv_list& pairs, const std::string& key) {
    for (const auto& kv : pairs)
        if (kv.first == key) return true;
    return false;
}

std::unique_ptr<kv_msg> new_record(const kv_list& pairs) {
    auto m = std::make_unique<kv_msg>();
    m->count = 0;
    // kv_set gets C strings, so a zero byte inside a key or value ends it there.
    for (const auto& [k, v] : pairs) kv_set(*m, k.c_str(), v.c_str());
    return m;
}

kv_list pairs_of(const kv_msg& msg, const std::vector<std::string>& drop) {
    kv_list out;
    for (int i = 0; i < msg.count; i++) {
        const kv_pair& p = msg.pairs[i];
        // Every pair whose key is in drop is left out, repeated keys included.
        if (std::find(drop.begin(), drop.end(), p.key) == drop.end())
            out.emplace_back(p.key, p.value);
    }
    return out;
}

std::unique_ptr<kv_msg> decode_frame(const std::string& frame, bool* ok) {
    // The record comes back even when decoding fails, so callers check *ok before they use it.
    auto m = new_record();
    *ok = packet_decode({reinterpret_cast<const uint8_t*>(frame.data()), frame.size()}, *m);
    return m;
}
