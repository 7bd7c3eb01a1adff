// Test support: the project's strict JSON reader (protocol/strict_json.h)
// building a tree, to read back what zeb-listen and Prometheus write and the
// '@' text of the agent's reports: any departure from the grammar makes the
// whole parse fail.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "protocol/strict_json.h"

struct jnode {
    enum kind { null_v, bool_v, number_v, string_v, array_v, object_v } k = null_v;
    std::string text;  // bool, number (as written), string (decoded)
    std::vector<jnode> items;
    std::vector<std::pair<std::string, jnode>> members;

    const jnode* get(const std::string& key) const {
        for (const auto& m : members)
            if (m.first == key) return &m.second;
        return nullptr;
    }
};

// The text after a report value's '@': the agent writes no blank between
// tokens, integers and plain decimals only, and \u escapes for ASCII
// characters only.
inline constexpr strict_json_rules k_agent_json = {false, false, true};

class strict_json {
  public:
    static std::optional<jnode> parse(std::string_view s, strict_json_rules rules = {}) {
        tree_sink sink;
        if (!strict_json_read(s, sink, rules)) return std::nullopt;
        return std::move(sink.root);
    }

  private:
    // Only the innermost open container grows while it is open, so the
    // pointers to the ones around it stay valid.
    struct tree_sink : json_sink {
        jnode root;
        std::vector<jnode*> open;
        std::string key;

        jnode& place() {
            if (open.empty()) return root;
            jnode& parent = *open.back();
            if (parent.k == jnode::array_v) return parent.items.emplace_back();
            return parent.members.emplace_back(std::move(key), jnode{}).second;
        }

        bool token(const json_token& t) override {
            switch (t.kind) {
                case JSON_OBJECT_END:
                case JSON_ARRAY_END:
                    open.pop_back();
                    return true;
                case JSON_KEY:
                    key.clear();
                    strict_json_decode_string(key, t.text);
                    return true;
                default:
                    break;
            }
            jnode& n = place();
            switch (t.kind) {
                case JSON_OBJECT_BEGIN:
                    n.k = jnode::object_v;
                    open.push_back(&n);
                    break;
                case JSON_ARRAY_BEGIN:
                    n.k = jnode::array_v;
                    open.push_back(&n);
                    break;
                case JSON_STRING:
                    n.k = jnode::string_v;
                    strict_json_decode_string(n.text, t.text);
                    break;
                case JSON_NUMBER:
                    n.k = jnode::number_v;
                    n.text = t.text;
                    break;
                default:
                    n.k = t.text == "null" ? jnode::null_v : jnode::bool_v;
                    n.text = t.text;
                    break;
            }
            return true;
        }
    };
};
