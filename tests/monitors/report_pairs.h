// Helpers shared by the monitor tests: a record's pairs as a comparable
// list, and a whole file as text.
#pragma once

#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "protocol/kv_msg.h"

using pairs = std::vector<std::pair<std::string, std::string>>;

inline pairs pairs_of(const kv_msg& msg) {
    pairs out;
    for (int i = 0; i < msg.count; ++i) out.emplace_back(msg.pairs[i].key, msg.pairs[i].value);
    return out;
}

inline std::string read_text_file(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

inline std::string fixture_text(const std::string& area, const std::string& name) {
    return read_text_file(std::string(ZEB_FIXTURES) + "/" + area + "/" + name);
}
