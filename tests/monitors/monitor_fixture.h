// Shared by the monitor tests: fixture text and the pairs of a built record.
#pragma once

#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "protocol/kv_msg.h"

using pair_list = std::vector<std::pair<std::string, std::string>>;

// The text of tests/fixtures/<path>; empty when it is missing.
inline std::string fixture_text(const std::string& path) {
    std::ifstream f(std::string(ZEB_FIXTURES) + "/" + path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// The record's pairs in order, leaving out the keys named in drop.
inline pair_list record_pairs(const kv_msg& msg, const std::vector<std::string>& drop = {}) {
    pair_list out;
    for (int i = 0; i < msg.count; i++) {
        bool skip = false;
        for (const auto& d : drop) skip = skip || d == msg.pairs[i].key;
        if (!skip) out.emplace_back(msg.pairs[i].key, msg.pairs[i].value);
    }
    return out;
}
