/*
 * Holds a packet to the agent's format and returns the first fault as text, or "" when there is
 * none. The checks run from shape to content: the pair count and the trailer are settled first,
 * and the later steps index from the end on the strength of that. Values that begin with '@' go
 * through strict_json_keys.
 */
#include "support/strict_report.h"

#include <regex>
#include <string_view>

#include "support/strict_json.h"

std::optional<std::vector<std::string>> strict_json_keys(const std::string& value) {
    if (value.empty() || value[0] != '@') return std::nullopt;
    auto doc = strict_json::parse(std::string_view(value).substr(1), k_agent_json);
    if (!doc || doc->k != jnode::object_v) return std::nullopt;
    std::vector<std::string> keys;
    for (const auto& m : doc->members) keys.push_back(m.first);
    return keys;
}

std::string strict_check(const received_packet& p, const std::string& want_name) {
    const kv_list& kv = p.pairs;
    if (kv.size() > 63) return "more than 63 pairs";
    // kv.size() is unsigned, so the subtractions of 3 further on would wrap round on a shorter
    // list.
    if (kv.size() < 3) return "no trailer";
    const char* trailer[] = {"name", "id", "time"};
    for (int i = 0; i < 3; i++) {
        const auto& pr = kv[kv.size() - 3 + i];
        if (pr.first != trailer[i])
            return std::string("the pair before last but ") + trailer[i] + " is " + pr.first;
    }
    // Covers the pairs before the trailer: with 5 pairs, i is 0 and 1.
    for (size_t i = 0; i + 3 < kv.size(); i++)
        for (const char* t : trailer)
            if (kv[i].first == t)
                return std::string("a second \"") + t + "\" at pair " + std::to_string(i);
    if (kv[kv.size() - 3].second != want_name) return "name is " + kv[kv.size() - 3].second;
    // regex_match takes the whole text, so "0", "07" and "7x" fail.
    if (!std::regex_match(kv[kv.size() - 2].second, std::regex("[1-9][0-9]*")))
        return "id is " + kv[kv.size() - 2].second;
    if (!std::regex_match(kv[kv.size() - 1].second, std::regex("[0-9]+\\.[0-9]{3}")))
        return "time is " + kv[kv.size() - 1].second;
    for (const auto& pr : kv)
        if (!pr.second.empty() && pr.second[0] == '@' && !strict_json_keys(pr.second))
            return "not strict JSON: " + pr.first + "=" + pr.second;
    return "";
}
