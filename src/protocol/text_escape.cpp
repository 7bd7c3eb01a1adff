#include "protocol/text_escape.h"

namespace {

constexpr char k_hex[] = "0123456789abcdef";

// Terminals may act on these control characters, yet in UTF-8 they take two bytes and pass a plain
// test for bytes below 0x20.
bool is_c1(uint32_t cp) {
    return cp >= 0x80 && cp <= 0x9f;
}

// The two-character escapes that JSON and the human line share.
const char* short_escape(uint32_t c) {
    switch (c) {
        case '"':
            return "\\\"";
        case '\\':
            return "\\\\";
        case '\n':
            return "\\n";
        case '\r':
            return "\\r";
        case '\t':
            return "\\t";
        default:
            return nullptr;
    }
}

void append_hex_byte(std::string& out, unsigned char c) {
    out += "\\x";
    out += k_hex[c >> 4];
    out += k_hex[c & 0xf];
}

}  // namespace

// Picks the shortest form by range: U+00E9 becomes 0xc3 0xa9. Nothing is refused, so the caller
// must pass a valid code point, neither a surrogate nor above 0x10ffff.
void utf8_append(std::string& out, uint32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xc0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3f));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xe0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
        out += static_cast<char>(0x80 | (cp & 0x3f));
    } else {
        out += static_cast<char>(0xf0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3f));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
        out += static_cast<char>(0x80 | (cp & 0x3f));
    }
}

// Decodes the character at the start of s and returns its length in bytes. For empty, cut or
// malformed input it returns 0 and leaves *cp unset.
size_t utf8_sequence(std::string_view s, uint32_t* cp) {
    if (s.empty()) return 0;
    auto byte = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
    unsigned char b0 = byte(0);
    size_t n;
    uint32_t v, min;
    if (b0 < 0x80) {
        *cp = b0;
        return 1;
    } else if (b0 >= 0xc2 && b0 <= 0xdf) {
        n = 2, v = b0 & 0x1f, min = 0x80;
    } else if (b0 >= 0xe0 && b0 <= 0xef) {
        n = 3, v = b0 & 0x0f, min = 0x800;
    } else if (b0 >= 0xf0 && b0 <= 0xf4) {
        n = 4, v = b0 & 0x07, min = 0x10000;
    } else {
        // Continuation bytes cannot lead, 0xc0 and 0xc1 could only start overlong forms, and 0xf5
        // upwards would exceed 0x10ffff.
        return 0;
    }
    if (s.size() < n) return 0;
    for (size_t i = 1; i < n; i++) {
        if ((byte(i) & 0xc0) != 0x80) return 0;
        // Each continuation byte adds six bits: e2 82 ac goes from 0x2 to 0x82 to 0x20ac.
        v = (v << 6) | (byte(i) & 0x3f);
    }
    // The minimum catches overlong forms such as e0 80 80, and the last test catches encoded
    // surrogates such as ed a0 80.
    if (v < min || v > 0x10ffff || (v >= 0xd800 && v <= 0xdfff)) return 0;
    *cp = v;
    return n;
}

void json_append_string(std::string& out, std::string_view text) {
    out += '"';
    size_t i = 0;
    while (i < text.size()) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (c >= 0x80) {
            uint32_t cp;
            size_t n = utf8_sequence(text.substr(i), &cp);
            if (n == 0) {
                // U+FFFD stands in for one bad byte. Moving on by a single byte lets a good
                // character right behind it still be read.
                out += "\xef\xbf\xbd";
                i++;
            } else {
                out += text.substr(i, n);
                i += n;
            }
            continue;
        }
        i++;
        if (const char* esc = short_escape(c)) {
            out += esc;
        } else if (c < 0x20 || c == 0x7f) {
            out += "\\u00";
            out += k_hex[c >> 4];
            out += k_hex[c & 0xf];
        } else {
            out += static_cast<char>(c);
        }
    }
    out += '"';
}

// A space, quote or backslash passes here, so human_append_text tests for those itself.
bool human_printable(std::string_view text) {
    size_t i = 0;
    while (i < text.size()) {
        uint32_t cp;
        size_t n = utf8_sequence(text.substr(i), &cp);
        if (n == 0 || cp < 0x20 || cp == 0x7f || is_c1(cp)) return false;
        i += n;
    }
    return true;
}

void human_append_text(std::string& out, std::string_view text) {
    // Empty text is not bare: it comes out as "", so the field stays visible between the blanks of
    // the line.
    bool bare = !text.empty() && text.find_first_of(" \"\\") == std::string_view::npos &&
                human_printable(text);
    if (bare) {
        out += text;
        return;
    }
    out += '"';
    size_t i = 0;
    while (i < text.size()) {
        uint32_t cp;
        size_t n = utf8_sequence(text.substr(i), &cp);
        if (n == 0) {
            // Unlike the JSON writer, this keeps the value of a malformed byte, for example \xff.
            append_hex_byte(out, static_cast<unsigned char>(text[i]));
            i++;
            continue;
        }
        if (const char* esc = short_escape(cp)) {
            out += esc;
        } else if (cp < 0x20 || cp == 0x7f || is_c1(cp)) {
            // Every byte of the character is written out, so U+0085 appears as \xc2\x85.
            for (size_t k = 0; k < n; k++)
                append_hex_byte(out, static_cast<unsigned char>(text[i + k]));
        } else {
            out += text.substr(i, n);
        }
        i += n;
    }
    out += '"';
}
