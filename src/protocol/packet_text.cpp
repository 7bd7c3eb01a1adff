#include "protocol/packet_text.h"

#include <cstdio>
#include <cstring>
#include <string_view>

#include "protocol/packet.h"
#include "protocol/strict_json.h"
#include "protocol/text_escape.h"

namespace {

// "2024-01-31 12:00:00.125", or with json "2024-01-31T12:00:00.125+01:00".
void append_time(std::string& out, const struct timespec& at, bool json) {
    struct tm tm;
    time_t sec = at.tv_sec;
    localtime_r(&sec, &tm);
    char buf[64];
    size_t n = strftime(buf, sizeof buf, json ? "%Y-%m-%dT%H:%M:%S" : "%Y-%m-%d %H:%M:%S", &tm);
    // Milliseconds are cut, not rounded: 999999999 ns gives .999, so the second never has to
    // carry.
    n += static_cast<size_t>(
        snprintf(buf + n, sizeof buf - n, ".%03ld", static_cast<long>(at.tv_nsec / 1000000)));
    if (json) {
        char zone[16];
        // "+0100" becomes "+01:00", the form ISO 8601 readers all accept.
        if (strftime(zone, sizeof zone, "%z", &tm) == 5)
            snprintf(buf + n, sizeof buf - n, "%.3s:%.2s", zone, zone + 3);
    }
    out += buf;
}

void append_source(std::string& out, const datagram_info& d) {
    if (d.source.empty()) {
        out += '-';
        return;
    }
    // Only IPv6 text holds a ':', and the brackets keep its last group apart from the port, as in
    // [::1]:5000.
    bool v6 = d.source.find(':') != std::string::npos;
    if (v6) out += '[';
    out += d.source;
    if (v6) out += ']';
    out += ':';
    out += std::to_string(d.port);
}

void append_json_head(std::string& line, const datagram_info& d) {
    line += "{\"time\":\"";
    append_time(line, d.at, true);
    line += "\",\"source\":";
    json_append_string(line, d.source);
    line += ",\"port\":" + std::to_string(d.port);
    line += ",\"size\":" + std::to_string(d.size);
}

std::string_view json_text_of(const char* value) {
    return value[0] == '@' ? std::string_view(value + 1) : std::string_view();
}

void append_human_value(std::string& line, const char* value) {
    if (value[0] == '@') {
        // Compacted on the side because the JSON reader lets raw DEL and C1 characters through;
        // such a result must be quoted and escaped before it joins the line.
        std::string compact;
        if (json_append_compact(compact, json_text_of(value))) {
            if (human_printable(compact))
                line += compact;
            else
                human_append_text(line, compact);
            return;
        }
    }
    human_append_text(line, value);
}

void append_json_value(std::string& line, const char* value) {
    // A failed attempt leaves line as it was, so the whole value, '@' included, can still follow
    // as a string.
    if (value[0] == '@' && json_append_compact(line, json_text_of(value))) return;
    json_append_string(line, value);
}

}  // namespace

void format_packet(std::string& line, const datagram_info& d, const kv_msg& msg, bool json) {
    int count = msg.count < KV_MAX_PAIRS ? msg.count : KV_MAX_PAIRS;
    const char* type = kv_find(msg, "ID");
    if (type == nullptr) type = "";
    if (json) {
        append_json_head(line, d);
        line += ",\"type\":";
        json_append_string(line, type);
        line += ",\"pairs\":{";
        // Pair 0 is the "ID" already shown as the type.
        for (int i = 1; i < count; i++) {
            if (i > 1) line += ',';
            json_append_string(line, msg.pairs[i].key);
            line += ':';
            append_json_value(line, msg.pairs[i].value);
        }
        line += "}}\n";
        return;
    }
    append_time(line, d.at, false);
    line += ' ';
    append_source(line, d);
    line += ' ';
    human_append_text(line, type);
    line += ' ';
    const char* name = kv_find(msg, "name");
    human_append_text(line, name != nullptr ? name : "-");
    for (int i = 1; i < count; i++) {
        line += ' ';
        human_append_text(line, msg.pairs[i].key);
        line += '=';
        append_human_value(line, msg.pairs[i].value);
    }
    line += '\n';
}

void format_undecodable(std::string& line, const datagram_info& d, const char* reason, bool json) {
    if (json) {
        append_json_head(line, d);
        line += ",\"type\":null,\"error\":";
        json_append_string(line, std::string("undecodable datagram: ") + reason);
        line += "}\n";
        return;
    }
    append_time(line, d.at, false);
    line += ' ';
    append_source(line, d);
    line += " undecodable datagram of " + std::to_string(d.size) + " bytes: " + reason + "\n";
}

const char* undecodable_reason(std::span<const uint8_t> data, bool truncated) {
    // Tested first, since the bytes of a cut datagram say nothing reliable about the whole.
    if (truncated) return "larger than a packet";
    if (data.size() < PACKET_HEAD) return "too short";
    if (data[0] != '!') return "no '!' in front";
    // Five bytes pass packet_decode's length test, but the empty rest is no zlib stream, so it
    // fails there at inflating.
    if (data.size() == PACKET_HEAD) return "no payload";
    return "payload does not inflate";
}
