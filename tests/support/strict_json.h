// Test support: a small strict JSON reader, enough to read back what
// zeb-listen and Prometheus write and the '@' text of the agent's reports:
// any departure from the grammar makes the whole parse fail.
#pragma once

#include <cstdlib>
#include <cstring>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

struct jnode {
    enum kind { null_v, bool_v, number_v, string_v, array_v, object_v } k = null_v;
    std::string text;  // bool, number (as written), string (unescaped)
    std::vector<jnode> items;
    std::vector<std::pair<std::string, jnode>> members;

    const jnode* get(const std::string& key) const {
        for (const auto& m : members)
            if (m.first == key) return &m.second;
        return nullptr;
    }
};

// What the reader takes beyond the grammar's core. The defaults take any
// RFC 8259 text, with \uXXXX kept as written. k_agent_json is the text after
// a report value's '@': the agent writes no blank between tokens, integers
// and plain decimals only, and \u escapes for ASCII characters only, which
// are decoded.
struct strict_json_rules {
    bool blanks = true;
    bool exponents = true;
    bool ascii_escapes_decoded = false;
};
inline constexpr strict_json_rules k_agent_json = {false, false, true};

class strict_json {
  public:
    static std::optional<jnode> parse(std::string_view s, strict_json_rules rules = {}) {
        strict_json p(s, rules);
        jnode n;
        if (!p.value(n, 0)) return std::nullopt;
        p.blanks();
        if (p.i_ != s.size()) return std::nullopt;
        return n;
    }

  private:
    strict_json(std::string_view s, strict_json_rules rules) : s_(s), rules_(rules) {}
    void blanks() {
        if (!rules_.blanks) return;
        while (i_ < s_.size() && std::string_view(" \t\r\n").find(s_[i_]) != std::string_view::npos)
            i_++;
    }
    bool eat(char c) {
        blanks();
        if (i_ < s_.size() && s_[i_] == c) return ++i_, true;
        return false;
    }
    bool value(jnode& n, int depth) {
        blanks();
        if (i_ >= s_.size() || depth > 300) return false;
        char c = s_[i_];
        if (c == '{') return object(n, depth);
        if (c == '[') return array(n, depth);
        if (c == '"') return n.k = jnode::string_v, string(n.text);
        for (const char* w : {"true", "false", "null"}) {
            if (s_.substr(i_, strlen(w)) == w) {
                i_ += strlen(w);
                n.k = w[0] == 'n' ? jnode::null_v : jnode::bool_v;
                n.text = w;
                return true;
            }
        }
        static const std::regex number("^-?(0|[1-9][0-9]*)(\\.[0-9]+)?([eE][+-]?[0-9]+)?");
        static const std::regex no_exponent("^-?(0|[1-9][0-9]*)(\\.[0-9]+)?");
        std::match_results<std::string_view::const_iterator> m;
        if (!std::regex_search(s_.begin() + i_, s_.end(), m,
                               rules_.exponents ? number : no_exponent) ||
            m.length(0) == 0)
            return false;
        n.k = jnode::number_v;
        n.text = std::string(s_.substr(i_, m.length(0)));
        i_ += m.length(0);
        return true;
    }
    bool object(jnode& n, int depth) {
        n.k = jnode::object_v;
        eat('{');
        if (eat('}')) return true;
        do {
            std::string key;
            jnode v;
            blanks();
            if (i_ >= s_.size() || s_[i_] != '"' || !string(key) || !eat(':') ||
                !value(v, depth + 1))
                return false;
            n.members.emplace_back(key, v);
        } while (eat(','));
        return eat('}');
    }
    bool array(jnode& n, int depth) {
        n.k = jnode::array_v;
        eat('[');
        if (eat(']')) return true;
        do {
            jnode v;
            if (!value(v, depth + 1)) return false;
            n.items.push_back(v);
        } while (eat(','));
        return eat(']');
    }
    // Escapes other than \uXXXX are kept decoded; \uXXXX is kept as written,
    // which is enough to compare with expected text, unless the rules decode
    // it.
    bool string(std::string& out) {
        i_++;
        while (i_ < s_.size()) {
            unsigned char c = static_cast<unsigned char>(s_[i_++]);
            if (c == '"') return true;
            if (c < 0x20) return false;
            if (c != '\\') {
                out += static_cast<char>(c);
                continue;
            }
            if (i_ >= s_.size()) return false;
            char e = s_[i_++];
            static const char* const k_names = "\"\\/bfnrt";
            const char* plain = strchr(k_names, e);
            if (e != '\0' && plain != nullptr) {
                out += "\"\\/\b\f\n\r\t"[plain - k_names];
            } else if (e == 'u' && i_ + 4 <= s_.size()) {
                std::string hex(s_.substr(i_, 4));
                if (hex.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
                    return false;
                i_ += 4;
                if (!rules_.ascii_escapes_decoded) {
                    out += "\\u" + hex;
                    continue;
                }
                long code = strtol(hex.c_str(), nullptr, 16);
                if (code >= 0x80) return false;
                out += static_cast<char>(code);
            } else {
                return false;
            }
        }
        return false;
    }
    std::string_view s_;
    strict_json_rules rules_;
    size_t i_ = 0;
};
