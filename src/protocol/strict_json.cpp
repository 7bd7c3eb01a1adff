#include "protocol/strict_json.h"

#include <cstring>

#include "protocol/text_escape.h"

namespace {

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

int hex_value(char h) {
    if (h >= '0' && h <= '9') return h - '0';
    if (h >= 'a' && h <= 'f') return h - 'a' + 10;
    if (h >= 'A' && h <= 'F') return h - 'A' + 10;
    return -1;
}

// The four hex digits at s; -1 when they are not four hex digits.
long hex4(std::string_view s) {
    if (s.size() < 4) return -1;
    long v = 0;
    for (size_t i = 0; i < 4; i++) {
        int d = hex_value(s[i]);
        if (d < 0) return -1;
        v = v << 4 | d;
    }
    return v;
}

class reader {
  public:
    reader(std::string_view in, json_sink& sink, strict_json_rules rules)
        : in_(in), sink_(sink), rules_(rules) {}

    bool run() {
        blanks();
        if (!value(0)) return false;
        blanks();
        return pos_ == in_.size();
    }

  private:
    bool at_end() const { return pos_ >= in_.size(); }
    char peek() const { return in_[pos_]; }

    void blanks() {
        if (!rules_.blanks) return;
        while (!at_end() && (peek() == ' ' || peek() == '\t' || peek() == '\n' || peek() == '\r'))
            pos_++;
    }

    bool take(char c) {
        if (at_end() || peek() != c) return false;
        pos_++;
        return true;
    }

    bool emit(json_token_kind kind, size_t start, int depth) {
        return sink_.token({kind, in_.substr(start, pos_ - start), depth});
    }

    bool value(int depth) {
        if (at_end()) return false;
        switch (peek()) {
            case '{':
                return container(depth, '}', JSON_OBJECT_BEGIN, JSON_OBJECT_END);
            case '[':
                return container(depth, ']', JSON_ARRAY_BEGIN, JSON_ARRAY_END);
            case '"':
                return string(JSON_STRING, depth);
            case 't':
                return literal("true", depth);
            case 'f':
                return literal("false", depth);
            case 'n':
                return literal("null", depth);
            default:
                return number(depth);
        }
    }

    bool container(int depth, char close, json_token_kind begin, json_token_kind end) {
        if (depth >= k_strict_json_max_depth) return false;
        bool object = begin == JSON_OBJECT_BEGIN;
        size_t start = pos_++;
        if (!emit(begin, start, depth)) return false;
        blanks();
        if (!take(close)) {
            for (;;) {
                blanks();
                if (object) {
                    if (at_end() || peek() != '"' || !string(JSON_KEY, depth + 1)) return false;
                    blanks();
                    if (!take(':')) return false;
                    blanks();
                }
                if (!value(depth + 1)) return false;
                blanks();
                if (take(close)) break;
                if (!take(',')) return false;
            }
        }
        return sink_.token({end, in_.substr(pos_ - 1, 1), depth});
    }

    bool literal(std::string_view word, int depth) {
        if (in_.substr(pos_, word.size()) != word) return false;
        size_t start = pos_;
        pos_ += word.size();
        return emit(JSON_LITERAL, start, depth);
    }

    bool digits() {
        size_t start = pos_;
        while (!at_end() && is_digit(peek())) pos_++;
        return pos_ > start;
    }

    bool number(int depth) {
        size_t start = pos_;
        take('-');
        if (take('0')) {
            // A leading zero stands alone: "007" is no JSON number.
        } else if (at_end() || peek() < '1' || peek() > '9' || !digits()) {
            return false;
        }
        if (take('.') && !digits()) return false;
        if (!at_end() && (peek() == 'e' || peek() == 'E')) {
            if (!rules_.exponents) return false;
            pos_++;
            if (!take('+')) take('-');
            if (!digits()) return false;
        }
        return emit(JSON_NUMBER, start, depth);
    }

    bool escape() {
        if (at_end()) return false;
        char c = in_[pos_++];
        if (c == 'u') {
            long cp = hex4(in_.substr(pos_));
            if (cp < 0 || (rules_.ascii_escapes_only && cp >= 0x80)) return false;
            pos_ += 4;
            return true;
        }
        return c != '\0' && strchr("\"\\/bfnrt", c) != nullptr;
    }

    bool string(json_token_kind kind, int depth) {
        pos_++;  // the opening quote
        size_t start = pos_;
        for (;;) {
            if (at_end()) return false;
            unsigned char c = static_cast<unsigned char>(peek());
            if (c == '"') break;
            if (c < 0x20) return false;
            if (c == '\\') {
                pos_++;
                if (!escape()) return false;
                continue;
            }
            uint32_t cp;
            size_t n = c < 0x80 ? 1 : utf8_sequence(in_.substr(pos_), &cp);
            if (n == 0) return false;
            pos_ += n;
        }
        bool ok = sink_.token({kind, in_.substr(start, pos_ - start), depth});
        pos_++;  // the closing quote
        return ok;
    }

    std::string_view in_;
    json_sink& sink_;
    strict_json_rules rules_;
    size_t pos_ = 0;
};

// Writes the tokens back without the blanks between them: a ',' goes
// between two values of one container, a ':' after each key.
class compact_sink : public json_sink {
  public:
    explicit compact_sink(std::string& out) : out_(out) {}

    bool token(const json_token& t) override {
        bool closes = t.kind == JSON_OBJECT_END || t.kind == JSON_ARRAY_END;
        if (after_value_ && !closes) out_ += ',';
        if (t.kind == JSON_KEY || t.kind == JSON_STRING) {
            out_ += '"';
            out_ += t.text;
            out_ += '"';
        } else {
            out_ += t.text;
        }
        if (t.kind == JSON_KEY) out_ += ':';
        after_value_ =
            t.kind != JSON_KEY && t.kind != JSON_OBJECT_BEGIN && t.kind != JSON_ARRAY_BEGIN;
        return true;
    }

  private:
    std::string& out_;
    bool after_value_ = false;
};

}  // namespace

bool json_append_compact(std::string& out, std::string_view text) {
    size_t mark = out.size();
    compact_sink sink(out);
    if (strict_json_read(text, sink)) return true;
    out.resize(mark);
    return false;
}

bool strict_json_read(std::string_view text, json_sink& sink, strict_json_rules rules) {
    return reader(text, sink, rules).run();
}

void strict_json_decode_string(std::string& out, std::string_view s) {
    size_t i = 0;
    while (i < s.size()) {
        size_t esc = s.find('\\', i);
        out.append(s.substr(i, esc - i));
        if (esc == std::string_view::npos || esc + 1 >= s.size()) break;
        char e = s[esc + 1];
        i = esc + 2;
        if (e != 'u') {
            const char* plain = strchr("\"\\/bfnrt", e);
            if (e != '\0' && plain != nullptr) out += "\"\\/\b\f\n\r\t"[plain - "\"\\/bfnrt"];
            continue;
        }
        long cp = hex4(s.substr(i));
        if (cp < 0) continue;
        i += 4;
        if (cp >= 0xd800 && cp <= 0xdbff && s.substr(i, 2) == "\\u") {
            long low = hex4(s.substr(i + 2));
            if (low >= 0xdc00 && low <= 0xdfff) {
                utf8_append(
                    out, static_cast<uint32_t>(0x10000 + ((cp - 0xd800) << 10) + (low - 0xdc00)));
                i += 6;
                continue;
            }
        }
        utf8_append(out, cp >= 0xd800 && cp <= 0xdfff ? 0xfffd : static_cast<uint32_t>(cp));
    }
}
