#include "support/strict_report.h"

#include <cstdlib>
#include <cstring>
#include <regex>

namespace {

// A strict JSON reader that only says whether the text is valid and keeps
// the top object's member names.
class strict_json {
  public:
    explicit strict_json(const std::string& text) : t_(text) {}

    std::optional<std::vector<std::string>> top_keys() {
        std::vector<std::string> keys;
        if (!object(&keys)) return std::nullopt;
        if (i_ != t_.size()) return std::nullopt;
        return keys;
    }

  private:
    bool value() {
        if (i_ >= t_.size()) return false;
        char c = t_[i_];
        if (c == '{') return object(nullptr);
        if (c == '[') return array();
        if (c == '"') return string(nullptr);
        if (c == '-' || (c >= '0' && c <= '9')) return number();
        for (const char* w : {"true", "false", "null"})
            if (t_.compare(i_, strlen(w), w) == 0) {
                i_ += strlen(w);
                return true;
            }
        return false;
    }
    bool object(std::vector<std::string>* keys) {
        if (!eat('{')) return false;
        if (eat('}')) return true;
        for (;;) {
            std::string key;
            if (!string(&key) || !eat(':') || !value()) return false;
            if (keys != nullptr) keys->push_back(key);
            if (eat('}')) return true;
            if (!eat(',')) return false;
        }
    }
    bool array() {
        if (!eat('[')) return false;
        if (eat(']')) return true;
        for (;;) {
            if (!value()) return false;
            if (eat(']')) return true;
            if (!eat(',')) return false;
        }
    }
    bool number() {
        size_t start = i_;
        if (t_[i_] == '-') i_++;
        size_t digits = i_;
        while (i_ < t_.size() && isdigit(static_cast<unsigned char>(t_[i_]))) i_++;
        if (i_ == digits || (t_[digits] == '0' && i_ - digits > 1)) return false;
        if (i_ < t_.size() && t_[i_] == '.') {
            size_t frac = ++i_;
            while (i_ < t_.size() && isdigit(static_cast<unsigned char>(t_[i_]))) i_++;
            if (i_ == frac) return false;
        }
        return i_ > start;
    }
    bool string(std::string* out) {
        if (!eat('"')) return false;
        while (i_ < t_.size()) {
            unsigned char c = static_cast<unsigned char>(t_[i_++]);
            if (c == '"') return true;
            if (c < 0x20) return false;
            if (c != '\\') {
                if (out) out->push_back(static_cast<char>(c));
                continue;
            }
            if (i_ >= t_.size()) return false;
            char e = t_[i_++];
            const char* simple = strchr("\"\\/bfnrt", e);
            if (simple != nullptr && e != '\0') {
                static const char decoded[] = "\"\\/\b\f\n\r\t";
                if (out) out->push_back(decoded[simple - "\"\\/bfnrt"]);
                continue;
            }
            if (e != 'u' || i_ + 4 > t_.size()) return false;
            std::string hex = t_.substr(i_, 4);
            if (hex.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) return false;
            i_ += 4;
            long code = strtol(hex.c_str(), nullptr, 16);
            if (code >= 0x80) return false;  // the agent escapes only ASCII
            if (out) out->push_back(static_cast<char>(code));
        }
        return false;
    }
    bool eat(char c) {
        if (i_ < t_.size() && t_[i_] == c) {
            i_++;
            return true;
        }
        return false;
    }

    const std::string& t_;
    size_t i_ = 0;
};

}  // namespace

std::optional<std::vector<std::string>> strict_json_keys(const std::string& value) {
    if (value.empty() || value[0] != '@') return std::nullopt;
    std::string text = value.substr(1);
    return strict_json(text).top_keys();
}

std::string strict_check(const received_packet& p, const std::string& want_name) {
    const kv_list& kv = p.pairs;
    if (kv.size() > 63) return "more than 63 pairs";
    if (kv.size() < 3) return "no trailer";
    const char* trailer[] = {"name", "id", "time"};
    for (int i = 0; i < 3; i++) {
        const auto& pr = kv[kv.size() - 3 + i];
        if (pr.first != trailer[i])
            return std::string("the pair before last but ") + trailer[i] + " is " + pr.first;
    }
    for (size_t i = 0; i + 3 < kv.size(); i++)
        for (const char* t : trailer)
            if (kv[i].first == t)
                return std::string("a second \"") + t + "\" at pair " + std::to_string(i);
    if (kv[kv.size() - 3].second != want_name) return "name is " + kv[kv.size() - 3].second;
    if (!std::regex_match(kv[kv.size() - 2].second, std::regex("[1-9][0-9]*")))
        return "id is " + kv[kv.size() - 2].second;
    if (!std::regex_match(kv[kv.size() - 1].second, std::regex("[0-9]+\\.[0-9]{3}")))
        return "time is " + kv[kv.size() - 1].second;
    for (const auto& pr : kv)
        if (!pr.second.empty() && pr.second[0] == '@' && !strict_json_keys(pr.second))
            return "not strict JSON: " + pr.first + "=" + pr.second;
    return "";
}
