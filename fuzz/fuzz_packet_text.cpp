// How a received packet is shown: the text rules on arbitrary bytes, read
// back by decoders written here from the rules' own words, and the whole line
// of a datagram in both forms. The input is the datagram when it starts with
// '!'; otherwise its first three bytes are the type and the rest is a payload
// text, sent through the packet code so that the decoded pairs are the
// fuzzer's.
#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz_common.h"
#include "protocol/packet.h"
#include "protocol/packet_text.h"
#include "protocol/strict_json.h"
#include "protocol/text_escape.h"

namespace {

void check(bool ok) {
    if (!ok) __builtin_trap();
}

// The well-formed UTF-8 sequence at s[i] by Unicode's table of byte ranges,
// apart from the code under test: its length, or 0.
size_t table_utf8(std::string_view s, size_t i, uint32_t& cp) {
    auto byte = [&](size_t k) { return static_cast<unsigned char>(s[i + k]); };
    unsigned b0 = byte(0);
    if (b0 < 0x80) {
        cp = b0;
        return 1;
    }
    size_t n;
    unsigned lo = 0x80, hi = 0xbf;
    if (b0 >= 0xc2 && b0 <= 0xdf) {
        n = 2;
    } else if (b0 >= 0xe0 && b0 <= 0xef) {
        n = 3;
        if (b0 == 0xe0) lo = 0xa0;
        if (b0 == 0xed) hi = 0x9f;
    } else if (b0 >= 0xf0 && b0 <= 0xf4) {
        n = 4;
        if (b0 == 0xf0) lo = 0x90;
        if (b0 == 0xf4) hi = 0x8f;
    } else {
        return 0;
    }
    if (s.size() - i < n || byte(1) < lo || byte(1) > hi) return 0;
    cp = b0 & (0x7fu >> n);
    for (size_t k = 1; k < n; k++) {
        if ((byte(k) & 0xc0) != 0x80) return 0;
        cp = (cp << 6) | (byte(k) & 0x3f);
    }
    return n;
}

bool control(uint32_t cp) {
    return cp < 0x20 || cp == 0x7f || (cp >= 0x80 && cp <= 0x9f);
}

// Well-formed UTF-8 without a C0, DEL or C1 character.
bool terminal_safe(std::string_view s) {
    for (size_t i = 0; i < s.size();) {
        uint32_t cp;
        size_t n = table_utf8(s, i, cp);
        if (n == 0 || control(cp)) return false;
        i += n;
    }
    return true;
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The value of hex digits s[i, i + n), or -1.
long hex_value(std::string_view s, size_t i, size_t n) {
    if (s.size() < i + n) return -1;
    long v = 0;
    for (size_t k = 0; k < n; k++) {
        int d = hex_digit(s[i + k]);
        if (d < 0) return -1;
        v = v * 16 + d;
    }
    return v;
}

// The text of a quoted string that is the whole of s. escape reads what
// follows a backslash, from s[i] on: it appends what that stands for and
// moves i past it, or returns false.
template <class Escape>
std::optional<std::string> unquote(std::string_view s, Escape escape) {
    if (s.size() < 2 || s.front() != '"' || s.back() != '"') return std::nullopt;
    std::string out;
    for (size_t i = 1; i + 1 < s.size();) {
        char c = s[i++];
        if (c == '"') return std::nullopt;
        if (c != '\\')
            out += c;
        else if (i + 1 >= s.size() || !escape(s, i, out))
            return std::nullopt;
    }
    return out;
}

// Appends what e stands for when it is one of from: to's character at its place.
bool one_char_escape(char e, std::string_view from, std::string_view to, std::string& out) {
    size_t at = from.find(e);
    if (at == std::string_view::npos) return false;
    out += to[at];
    return true;
}

bool json_escape(std::string_view s, size_t& i, std::string& out) {
    char e = s[i++];
    if (one_char_escape(e, "\"\\/bfnrt", "\"\\/\b\f\n\r\t", out)) return true;
    long cp = e == 'u' ? hex_value(s, i, 4) : -1;
    if (cp < 0) return false;
    i += 4;
    if (cp >= 0xd800 && cp <= 0xdbff) {
        long low = s.substr(i, 2) == "\\u" ? hex_value(s, i + 2, 4) : -1;
        if (low < 0xdc00 || low > 0xdfff) return false;
        cp = 0x10000 + ((cp - 0xd800) << 10) + (low - 0xdc00);
        i += 6;
    } else if (cp >= 0xdc00 && cp <= 0xdfff) {
        return false;
    }
    utf8_append(out, static_cast<uint32_t>(cp));
    return true;
}

// \" \\ \n \r \t and \xNN, the human line's escapes.
bool human_escape(std::string_view s, size_t& i, std::string& out) {
    char e = s[i++];
    if (one_char_escape(e, "\"\\nrt", "\"\\\n\r\t", out)) return true;
    long v = e == 'x' ? hex_value(s, i, 2) : -1;
    if (v < 0) return false;
    out += static_cast<char>(v);
    i += 2;
    return true;
}

void check_text_rules(std::string_view text) {
    std::string shown;  // the text with U+FFFD for each byte that is not well-formed UTF-8
    for (size_t i = 0; i < text.size();) {
        uint32_t cp = 0, table_cp = 0;
        size_t n = utf8_sequence(text.substr(i), &cp);
        size_t table_n = table_utf8(text, i, table_cp);
        check(n == table_n && (n == 0 || cp == table_cp));
        shown += n == 0 ? std::string_view("\xef\xbf\xbd") : text.substr(i, n);
        i += n == 0 ? 1 : n;
    }
    check(human_printable(text) == terminal_safe(text));

    std::string json;
    json_append_string(json, text);
    check(unquote(json, json_escape) == shown);
    for (char c : json) check(static_cast<unsigned char>(c) >= 0x20 && c != 0x7f);
    std::string compact;
    check(json_append_compact(compact, json) && compact == json);

    std::string human = "=";
    human_append_text(human, text);
    std::string_view quoted = std::string_view(human).substr(1);
    check(human[0] == '=' && terminal_safe(quoted));
    bool bare = !text.empty() && text.find_first_of(" \"\\") == std::string_view::npos &&
                terminal_safe(text);
    check(bare ? quoted == text : unquote(quoted, human_escape) == text);

    // Refused: the output as it was. Taken: one line that is its own compact form.
    std::string out = "x";
    if (json_append_compact(out, text)) {
        std::string_view value = std::string_view(out).substr(1);
        check(value.find_first_of("\n\r") == std::string_view::npos);
        std::string again;
        check(json_append_compact(again, value) && again == value);
    } else {
        check(out == "x");
    }
}

// The deepest nesting of arrays and objects in JSON text, strings skipped.
int json_depth(std::string_view s) {
    int depth = 0, most = 0;
    bool in_string = false;
    for (size_t i = 0; i < s.size(); i++) {
        char c = s[i];
        if (in_string) {
            if (c == '\\') i++;
            if (c == '"') in_string = false;
        } else if (c == '"') {
            in_string = true;
        } else if (c == '{' || c == '[') {
            most = std::max(most, ++depth);
        } else if (c == '}' || c == ']') {
            depth--;
        }
    }
    return most;
}

// A whole line of the receiver: one line, JSON strict, the human form safe
// for a terminal.
void check_line(const std::string& line, bool json) {
    check(!line.empty() && line.back() == '\n' && line.find('\n') == line.size() - 1);
    std::string_view body(line.data(), line.size() - 1);
    if (json) {
        // A value nested 256 deep, as deep as the compactor takes, stands two
        // levels down in the line: deeper than the compactor reads back.
        std::string compact;
        check(json_append_compact(compact, body) || json_depth(body) > 256);
    } else {
        check(terminal_safe(body));
    }
}

void check_datagram(const uint8_t* data, size_t size, bool v6) {
    datagram_info d;
    d.at = {1700000000, 125000000};
    d.source = v6 ? "2001:db8::1" : "192.0.2.1";
    d.port = 50003;
    d.size = size;
    kv_msg& msg = fuzz_record();
    bool decoded = packet_decode({data, size}, msg);
    const char* reason = undecodable_reason({data, size}, false);
    // The reasons that name the head are packet_decode's own first tests.
    if (decoded) check(size >= PACKET_HEAD && data[0] == '!');
    for (bool json : {false, true}) {
        std::string line;
        if (decoded)
            format_packet(line, d, msg, json);
        else
            format_undecodable(line, d, reason, json);
        check_line(line, json);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 16384) return 0;
    std::string_view text(reinterpret_cast<const char*>(data), size);
    check_text_rules(text);
    bool v6 = size > 0 && (data[size - 1] & 1);
    if (size < 3 || data[0] == '!') {
        check_datagram(data, size, v6);
        return 0;
    }
    static uint8_t frame[PACKET_MAX];
    memcpy(frame, "!", 1);
    memcpy(frame + 1, data, 3);
    frame[4] = ':';
    size_t n = packet_compress(text.substr(3), std::span(frame).subspan(PACKET_HEAD));
    if (n > 0) check_datagram(frame, PACKET_HEAD + n, v6);
    return 0;
}
