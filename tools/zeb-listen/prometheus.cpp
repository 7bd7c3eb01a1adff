/*
 * Turns decoded agent packets into Prometheus' text exposition. A packet passes through ingest,
 * which finds or adds its agent and lets the mapper for its kind feed a series_builder; store then
 * cuts the finished report to the limits and puts it in place of the agent's previous one of that
 * kind. Series are kept as ready text after the agent label, so render merely walks families and
 * agents and joins pieces. The agents' byte and series counts and total_bytes_ are shared by
 * adding, storing, dropping and evicting, and have to change together with the reports. Silence is
 * judged against the time passed in, on a scrape and when a new agent finds the table full.
 */
#include "prometheus.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <unordered_set>
#include <utility>

#include "protocol/text_escape.h"

namespace {

// The metric families, in the order of the exposition.
enum family_id : uint16_t {
    // The values index k_families, so a new family needs its row at the same position there.
    // family_source sorts them by range, which means it also has to stand inside the group of its
    // report. The first two have no stored series: render makes them itself and starts its general
    // loop at F_AGENT_ACKS.
    F_AGENT_UP,
    F_AGENT_HEARTBEAT,
    F_AGENT_ACKS,
    F_AGENT_RTT,
    F_AGENT_INFO,
    F_CPU_USAGE,
    F_CPU_USER,
    F_CPU_SYSTEM,
    F_CPU_IDLE,
    F_CPU_IOWAIT,
    F_LOAD1,
    F_LOAD5,
    F_LOAD15,
    F_CPU_CORES,
    F_UPTIME,
    F_MEM_TOTAL,
    F_MEM_USED,
    F_MEM_AVAILABLE,
    F_MEM_FREE,
    F_MEM_PERCENT,
    F_MEM_BUFFERS,
    F_MEM_CACHED,
    F_MEM_ACTIVE,
    F_MEM_INACTIVE,
    F_SWAP_TOTAL,
    F_SWAP_USED,
    F_SWAP_FREE,
    F_SWAP_PERCENT,
    F_DISK_TOTAL,
    F_DISK_USED,
    F_DISK_FREE,
    F_DISK_PERCENT,
    F_NET_RECEIVED,
    F_NET_SENT,
    F_PING_MIN,
    F_PING_AVG,
    F_PING_MAX,
    F_PING_LOSS,
    F_CHECK_STATUS,
    F_CHECK_PERFDATA,
    F_FAMILIES
};

struct family {
    const char* name;
    const char* type;
    const char* help;
};

// clang-format off
constexpr family k_families[F_FAMILIES] = {
    {"zeb_agent_up", "gauge", "1 while the agent is heard from; 0 after three heartbeat intervals of silence or its shutdown notice."},
    {"zeb_agent_last_heartbeat_timestamp_seconds", "gauge", "When this receiver got the agent's latest heartbeat, in seconds since the epoch."},
    {"zeb_agent_acks_total", "counter", "ACKs the agent has counted on the connection of its latest heartbeat."},
    {"zeb_agent_rtt_seconds", "gauge", "Round-trip time of the agent's latest ACK."},
    {"zeb_agent_info", "gauge", "The agent's system information report; always 1."},
    {"zeb_cpu_usage_percent", "gauge", "CPU time neither idle nor waiting for I/O since the previous report."},
    {"zeb_cpu_user_percent", "gauge", "CPU time in user mode, nice included, since the previous report."},
    {"zeb_cpu_system_percent", "gauge", "CPU time in the kernel, interrupts included, since the previous report."},
    {"zeb_cpu_idle_percent", "gauge", "CPU time idle since the previous report."},
    {"zeb_cpu_iowait_percent", "gauge", "CPU time waiting for I/O since the previous report."},
    {"zeb_load1", "gauge", "Load average over 1 minute."},
    {"zeb_load5", "gauge", "Load average over 5 minutes."},
    {"zeb_load15", "gauge", "Load average over 15 minutes."},
    {"zeb_cpu_cores", "gauge", "Number of processors."},
    {"zeb_uptime_seconds", "gauge", "Time since the machine started."},
    {"zeb_memory_total_bytes", "gauge", "Memory in all."},
    {"zeb_memory_used_bytes", "gauge", "Memory in use: total less available."},
    {"zeb_memory_available_bytes", "gauge", "Memory available to new work without swapping."},
    {"zeb_memory_free_bytes", "gauge", "Memory not used at all."},
    {"zeb_memory_used_percent", "gauge", "Memory in use as a share of the total."},
    {"zeb_memory_buffers_bytes", "gauge", "Memory in kernel buffers."},
    {"zeb_memory_cached_bytes", "gauge", "Memory in the page cache."},
    {"zeb_memory_active_bytes", "gauge", "Memory used recently."},
    {"zeb_memory_inactive_bytes", "gauge", "Memory not used recently."},
    {"zeb_swap_total_bytes", "gauge", "Swap space in all."},
    {"zeb_swap_used_bytes", "gauge", "Swap space in use."},
    {"zeb_swap_free_bytes", "gauge", "Swap space free."},
    {"zeb_swap_used_percent", "gauge", "Swap space in use as a share of the total."},
    {"zeb_disk_total_bytes", "gauge", "Size of the file system."},
    {"zeb_disk_used_bytes", "gauge", "Space used on the file system."},
    {"zeb_disk_free_bytes", "gauge", "Space available to unprivileged users on the file system."},
    {"zeb_disk_used_percent", "gauge", "Capacity in use as df shows it."},
    {"zeb_network_received_bytes_total", "counter", "Bytes received on the interface."},
    {"zeb_network_sent_bytes_total", "counter", "Bytes sent on the interface."},
    {"zeb_ping_rtt_min_seconds", "gauge", "Shortest round trip of the latest pings; +Inf without replies."},
    {"zeb_ping_rtt_avg_seconds", "gauge", "Average round trip of the latest pings; +Inf without replies."},
    {"zeb_ping_rtt_max_seconds", "gauge", "Longest round trip of the latest pings; +Inf without replies."},
    {"zeb_ping_loss_ratio", "gauge", "Share of the latest pings that got no reply."},
    {"zeb_check_status", "gauge", "State of the check command: 0 OK, 1 WARNING, 2 CRITICAL, 3 UNKNOWN."},
    {"zeb_check_perfdata", "gauge", "A performance-data value of the check, in the unit its uom label names."},
};
// clang-format on

// Each family's lines come from one kind of report.
prom_source family_source(uint16_t f) {
    // The tests build on one another: F_LOAD5, for example, fails the first two and stops at the
    // F_UPTIME one, giving PROM_CPU. Swapping two of them would send families to the wrong report.
    if (f <= F_AGENT_RTT) return PROM_HEARTBEAT;
    if (f == F_AGENT_INFO) return PROM_OS_INFO;
    if (f <= F_UPTIME) return PROM_CPU;
    if (f <= F_SWAP_PERCENT) return PROM_MEMORY;
    if (f <= F_DISK_PERCENT) return PROM_DISK;
    if (f <= F_NET_SENT) return PROM_NETWORK;
    if (f <= F_PING_LOSS) return PROM_PING;
    return PROM_CHECKS;
}

// One exposition line: name, {agent="..."}, the sample's text, newline.
size_t line_bytes(uint16_t f, const prom_agent& a, size_t text_len) {
    // The text already holds the closing brace, so only the opening part and both quotes are
    // counted here. For zeb_load1, agent web and the text "} 0.5" that is 9 + 9 + 3 + 5 + 1 = 27
    // bytes, just what append_agent_line writes.
    return strlen(k_families[f].name) + strlen("{agent=\"\"") + a.label.size() + text_len + 1;
}

// The up and heartbeat lines are made at each scrape; their room is held
// for as long as the agent is kept.
size_t agent_fixed_bytes(const prom_agent& a) {
    // A double in its shortest form takes at most 24 characters. The 3 below is the length of "}
    // 1", the 2 that of "} " before the timestamp.
    constexpr size_t k_value_room = 24;
    return line_bytes(F_AGENT_UP, a, 3) + line_bytes(F_AGENT_HEARTBEAT, a, 2 + k_value_room);
}

// The value is given unescaped, since add escapes it; the name is written as it stands. The view
// has to stay valid for the length of the add call.
struct label {
    const char* name;
    std::string_view value;
};

// Collects one report's series, dropping repeats of the same labels (two
// ping hosts that differ only in '.' and '-' share one key prefix).
class series_builder {
  public:
    // Emptying the report first keeps offsets and byte count in step with the text built here.
    // Agent and report are held by reference, so nothing may be added once store has moved the
    // report away.
    series_builder(const prom_agent& a, prom_report& r) : agent_(a), r_(r) {
        r_.text.clear();
        r_.samples.clear();
        r_.bytes = 0;
    }

    // Appends one series as the text that follows the agent label. Host gw with value "12.5" and
    // shift 3 becomes ,host="gw"} 0.0125 in the report's text. A value that cannot be read, or
    // labels already seen for this family, leave the report as it was.
    void add(uint16_t f, std::initializer_list<label> labels, const char* value, int shift) {
        size_t off = r_.text.size();
        for (const label& l : labels) {
            r_.text += ',';
            r_.text += l.name;
            r_.text += "=\"";
            prom_append_label_value(r_.text, l.value);
            r_.text += '"';
        }
        r_.text += '}';
        // The key is taken before the value is appended, so two series with equal labels collide
        // even when their values differ, and the first one stays.
        std::string key = std::to_string(f) + r_.text.substr(off);
        r_.text += ' ';
        // The value is tried before the key is recorded: an unreadable value does not use up its
        // labels, and a later readable one can still take them.
        if (!prom_append_value(r_.text, value, shift) || !seen_.insert(std::move(key)).second) {
            r_.text.resize(off);
            return;
        }
        uint32_t len = static_cast<uint32_t>(r_.text.size() - off);
        r_.samples.push_back({f, static_cast<uint32_t>(off), len});
        // Counts the whole exposition line, not just the stored text, so the limits apply to what
        // a scrape sends.
        r_.bytes += line_bytes(f, agent_, len);
    }

  private:
    const prom_agent& agent_;
    prom_report& r_;
    std::unordered_set<std::string> seen_;
};

// Holds the loops inside the pairs array whatever count says; a negative count gives no pairs.
int pair_count(const kv_msg& msg) {
    return std::clamp<int>(msg.count, 0, KV_MAX_PAIRS);
}

// The length test has to come first: with a tail longer than s the subtraction would wrap and
// substr would throw.
bool ends_with(std::string_view s, std::string_view tail) {
    return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

// Pairs every report carries that are no measurement.
bool is_frame_key(std::string_view key) {
    return key == "ID" || key == "plugin" || key == "_timestamp" || key == "name" || key == "id" ||
           key == "time";
}

// shift: the report's unit is 10^shift of the metric's (3 for milliseconds
// to seconds, 2 for percent to a ratio).
struct key_map {
    // What this is matched against depends on the user: the whole pair key in map_plain, the end
    // of the key in map_ping, a table's member name in map_table.
    const char* key;
    uint16_t family;
    int shift;
};

// Goes through the pairs in message order, so of a repeated key the first readable value is the
// one the builder keeps. Keys not in the map are passed over.
void map_plain(const kv_msg& msg, series_builder& b, const key_map* map, size_t n) {
    const kv_pair* pairs = msg.pairs;
    int count = pair_count(msg);
    for (int i = 0; i < count; i++)
        for (size_t k = 0; k < n; k++)
            if (strcmp(pairs[i].key, map[k].key) == 0)
                b.add(map[k].family, {}, pairs[i].value, map[k].shift);
}

void map_heartbeat(const kv_msg& msg, series_builder& b) {
    static const key_map k_map[] = {{"acks", F_AGENT_ACKS, 0}, {"rtt", F_AGENT_RTT, 3}};
    map_plain(msg, b, k_map, std::size(k_map));
}

void map_cpu(const kv_msg& msg, series_builder& b) {
    static const key_map k_map[] = {
        {"cpu_percent", F_CPU_USAGE, 0},    {"cpu_user", F_CPU_USER, 0},
        {"cpu_system", F_CPU_SYSTEM, 0},    {"cpu_idle", F_CPU_IDLE, 0},
        {"cpu_iowait", F_CPU_IOWAIT, 0},    {"load_1min", F_LOAD1, 0},
        {"load_5min", F_LOAD5, 0},          {"load_15min", F_LOAD15, 0},
        {"cpu_core_count", F_CPU_CORES, 0}, {"uptime_seconds", F_UPTIME, 0},
    };
    map_plain(msg, b, k_map, std::size(k_map));
}

void map_memory(const kv_msg& msg, series_builder& b) {
    static const key_map k_map[] = {
        {"memory_total", F_MEM_TOTAL, 0},
        {"memory_used", F_MEM_USED, 0},
        {"memory_available", F_MEM_AVAILABLE, 0},
        {"memory_free", F_MEM_FREE, 0},
        {"memory_percent", F_MEM_PERCENT, 0},
        {"memory_buffers", F_MEM_BUFFERS, 0},
        {"memory_cached", F_MEM_CACHED, 0},
        {"memory_active", F_MEM_ACTIVE, 0},
        {"memory_inactive", F_MEM_INACTIVE, 0},
        {"swap_total", F_SWAP_TOTAL, 0},
        {"swap_used", F_SWAP_USED, 0},
        {"swap_free", F_SWAP_FREE, 0},
        {"swap_percent", F_SWAP_PERCENT, 0},
    };
    map_plain(msg, b, k_map, std::size(k_map));
}

// A key the report lacks gives an empty label value instead of leaving the label out, so the
// series has the same label names for every agent. The information is in the labels; the value is
// fixed at 1.
void map_os_info(const kv_msg& msg, series_builder& b) {
    auto get = [&](const char* key) {
        const char* v = kv_find(msg, key);
        return std::string_view(v != nullptr ? v : "");
    };
    b.add(F_AGENT_INFO,
          {{"kernel", get("release")},
           {"node", get("node")},
           {"machine", get("machine")},
           {"distro_id", get("distro_id")},
           {"distro_version_id", get("distro_version_id")},
           {"zeb_version", get("zeb_version")},
           {"owner", get("owner")}},
          "1", 0);
}

// Takes the host from the key by cutting the suffix, so hosts may hold '_' themselves. gw_rtt_avg
// with "3" gives host gw and 0.003 seconds; gw_loss with "25" gives the ratio 0.25. No suffix here
// is the end of another, so their order does not matter.
void map_ping(const kv_msg& msg, series_builder& b) {
    static const key_map k_suffixes[] = {
        {"_rtt_min", F_PING_MIN, 3},
        {"_rtt_avg", F_PING_AVG, 3},
        {"_rtt_max", F_PING_MAX, 3},
        {"_loss", F_PING_LOSS, 2},
    };
    const kv_pair* pairs = msg.pairs;
    int count = pair_count(msg);
    for (int i = 0; i < count; i++) {
        std::string_view key = pairs[i].key;
        if (is_frame_key(key)) continue;
        for (const key_map& s : k_suffixes) {
            if (!ends_with(key, s.key)) continue;
            std::string_view host = key.substr(0, key.size() - strlen(s.key));
            b.add(s.family, {{"host", host}}, pairs[i].value, s.shift);
            break;
        }
    }
}

// The runner writes, for each check C: C_status, C_status_code, C_output,
// then C_LABEL and, when there is a unit, C_LABEL_uom. Names and labels may
// both hold '_', so the order tells which is which: a check starts where a
// "_status" key is followed by the same prefix with "_status_code".
void map_checks(const kv_msg& msg, series_builder& b) {
    // Traced: load_status, load_status_code = 1, load_output, load_time = 0.5, load_time_uom = s
    // gives a status of 1 for check load, then a perfdata value of 0.5 with label time and uom s.
    const kv_pair* pairs = msg.pairs;
    int count = pair_count(msg);
    std::string check;
    // A separate flag, because a bare "_status" key yields an empty check name, and an empty
    // string would not tell that from having seen no check yet.
    bool in_check = false;
    for (int i = 0; i < count; i++) {
        std::string_view key = pairs[i].key;
        if (is_frame_key(key)) continue;
        // A key that ends this way without its "_status_code" partner right behind it falls
        // through and is tried as a performance value of the current check.
        if (ends_with(key, "_status") && i + 1 < count) {
            std::string_view prefix = key.substr(0, key.size() - strlen("_status"));
            std::string code_key = std::string(prefix) + "_status_code";
            if (code_key == pairs[i + 1].key) {
                check = prefix;
                in_check = true;
                b.add(F_CHECK_STATUS, {{"check", check}}, pairs[i + 1].value, 0);
                i++;
                // The output is stepped over when it comes next. Left in, it would be read as a
                // performance value labelled "output" and become a series whenever the text
                // happened to be a number.
                if (i + 1 < count && check + "_output" == pairs[i + 1].key) i++;
                continue;
            }
        }
        // The length test guards the index after it. With check disk, disk_/var passes and gives
        // the label /var, while disk2_x fails on the '2'; keys before the first check are passed
        // over.
        if (!in_check || key.size() <= check.size() || key.substr(0, check.size()) != check ||
            key[check.size()] != '_')
            continue;
        std::string_view perf_label = key.substr(check.size() + 1);
        const char* value = pairs[i].value;
        // The unit pair is consumed even when it is empty; the value then goes out below without a
        // uom label. Otherwise the unit would be taken for a value of its own.
        if (i + 1 < count && std::string(key) + "_uom" == pairs[i + 1].key) {
            std::string_view uom = pairs[++i].value;
            if (!uom.empty()) {
                b.add(F_CHECK_PERFDATA, {{"check", check}, {"label", perf_label}, {"uom", uom}},
                      value, 0);
                continue;
            }
        }
        b.add(F_CHECK_PERFDATA, {{"check", check}, {"label", perf_label}}, value, 0);
    }
}

// A strict reader for the '@' tables of the disk and network reports:
// {"KEY":{"MEMBER":VALUE,...},...}. Numbers are kept as written, strings are
// decoded (\u escapes included), nested values are skipped.
class json_table {
  public:
    // Names are decoded copies, as an escaped name has no matching stretch in the source text. The
    // number stays text so that it can be published without a trip through a double.
    struct cell {
        std::string row;
        std::string column;
        std::string number;
    };

    // True only if the table spans the whole text, blanks aside. On false, cells may already hold
    // what was read before the error, so the caller has to discard them.
    static bool read(std::string_view text, std::vector<cell>& cells) {
        json_table t(text);
        t.blanks();
        if (!t.object_of_rows(cells)) return false;
        t.blanks();
        return t.pos_ == text.size();
    }

  private:
    explicit json_table(std::string_view s) : s_(s) {}

    bool at_end() const { return pos_ >= s_.size(); }
    void blanks() {
        while (!at_end() &&
               (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\r' || s_[pos_] == '\n'))
            pos_++;
    }
    // Blanks before the character are consumed even when it does not match, which is harmless
    // between tokens. peek differs in leaving the character itself in place, as string() needs for
    // its opening quote.
    bool take(char c) {
        blanks();
        if (at_end() || s_[pos_] != c) return false;
        pos_++;
        return true;
    }
    bool peek(char c) {
        blanks();
        return !at_end() && s_[pos_] == c;
    }

    // Yields one cell for each numeric member: {"/":{"total":100,"fs":"ext4"}} gives the single
    // cell "/", "total", "100". Members of other types are checked for form and skipped.
    bool object_of_rows(std::vector<cell>& cells) {
        if (!take('{')) return false;
        if (take('}')) return true;
        do {
            std::string row;
            // The quote has to be confirmed before each call to string(), which steps over one
            // character without looking at it.
            if (!peek('"') || !string(row) || !take(':') || !take('{')) return false;
            // In a do-while loop continue goes on to the condition, so the comma after an empty
            // row is still taken.
            if (take('}')) continue;
            do {
                cell c;
                c.row = row;
                if (!peek('"') || !string(c.column) || !take(':')) return false;
                blanks();
                // A failed number() puts the position back, so skip_value starts at the value's
                // first character.
                if (number(c.number)) {
                    cells.push_back(std::move(c));
                } else if (!skip_value(0)) {
                    return false;
                }
            } while (take(','));
            if (!take('}')) return false;
        } while (take(','));
        return take('}');
    }

    // On failure the position returns to the start and out is untouched. At least one digit is
    // needed before the point, after it and in an exponent, so "-", "1." and "1e" are refused.
    bool number(std::string& out) {
        size_t start = pos_;
        if (!at_end() && s_[pos_] == '-') pos_++;
        auto digits = [&] {
            size_t d = pos_;
            while (!at_end() && s_[pos_] >= '0' && s_[pos_] <= '9') pos_++;
            return pos_ > d;
        };
        if (!digits()) return pos_ = start, false;
        if (!at_end() && s_[pos_] == '.') {
            pos_++;
            if (!digits()) return pos_ = start, false;
        }
        if (!at_end() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
            pos_++;
            if (!at_end() && (s_[pos_] == '+' || s_[pos_] == '-')) pos_++;
            if (!digits()) return pos_ = start, false;
        }
        out = s_.substr(start, pos_ - start);
        return true;
    }

    // Recursion ends with an error past depth 64, so deeply nested brackets cannot use up the
    // stack.
    bool skip_value(int depth) {
        blanks();
        if (at_end() || depth > 64) return false;
        char c = s_[pos_];
        if (c == '"') {
            std::string ignored;
            return string(ignored);
        }
        if (c == '{' || c == '[') {
            char close = c == '{' ? '}' : ']';
            pos_++;
            if (take(close)) return true;
            do {
                if (c == '{') {
                    std::string ignored;
                    if (!peek('"') || !string(ignored) || !take(':')) return false;
                }
                if (!skip_value(depth + 1)) return false;
            } while (take(','));
            return take(close);
        }
        for (std::string_view word : {"true", "false", "null"}) {
            if (s_.substr(pos_, word.size()) == word) {
                pos_ += word.size();
                return true;
            }
        }
        // Reached by numbers inside nested values; those directly in a row were already taken by
        // object_of_rows.
        std::string ignored;
        return number(ignored);
    }

    // The caller has to make sure that four characters are left. On a character that is not
    // hexadecimal the result is 0x110000, above any value four digits can give, and the position
    // does not move.
    unsigned hex4() {
        unsigned v = 0;
        for (int i = 0; i < 4; i++) {
            char h = s_[pos_ + i];
            v <<= 4;
            if (h >= '0' && h <= '9')
                v |= static_cast<unsigned>(h - '0');
            else if (h >= 'a' && h <= 'f')
                v |= static_cast<unsigned>(h - 'a' + 10);
            else if (h >= 'A' && h <= 'F')
                v |= static_cast<unsigned>(h - 'A' + 10);
            else
                return 0x110000;
        }
        pos_ += 4;
        return v;
    }

    // \uXXXX, with a surrogate pair joined; a lone surrogate is U+FFFD.
    bool unicode_escape(std::string& out) {
        if (pos_ + 4 > s_.size()) return false;
        unsigned cp = hex4();
        if (cp > 0xffff) return false;
        if (cp >= 0xd800 && cp <= 0xdbff && pos_ + 6 <= s_.size() && s_[pos_] == '\\' &&
            s_[pos_ + 1] == 'u') {
            size_t mark = pos_;
            pos_ += 2;
            unsigned low = hex4();
            if (low >= 0xdc00 && low <= 0xdfff) {
                utf8_append(out, 0x10000 + ((cp - 0xd800) << 10) + (low - 0xdc00));
                return true;
            }
            // The second escape was no low surrogate: step back so that string() reads it again on
            // its own, while the high one becomes U+FFFD.
            pos_ = mark;
        }
        utf8_append(out, cp >= 0xd800 && cp <= 0xdfff ? 0xfffd : cp);
        return true;
    }

    // Starts on the opening quote, appends the decoded text to out and ends after the closing
    // quote. Text that ends before that quote fails, as does an unknown escape.
    bool string(std::string& out) {
        pos_++;  // the opening quote
        while (!at_end()) {
            char c = s_[pos_++];
            if (c == '"') return true;
            // JSON wants control characters escaped. The cast matters where char is signed: bytes
            // of UTF-8 sequences would be negative and be refused here.
            if (static_cast<unsigned char>(c) < 0x20) return false;
            if (c != '\\') {
                out += c;
                continue;
            }
            if (at_end()) return false;
            char e = s_[pos_++];
            // strchr also finds the terminating NUL, hence the separate test for '\0' below.
            const char* plain = strchr("\"\\/bfnrt", e);
            if (e == 'u') {
                if (!unicode_escape(out)) return false;
            } else if (e != '\0' && plain != nullptr) {
                out += "\"\\/\b\f\n\r\t"[plain - "\"\\/bfnrt"];
            } else {
                return false;
            }
        }
        return false;
    }

    std::string_view s_;
    size_t pos_ = 0;
};

// A missing or malformed table adds nothing, and none of its cells are used. ingest stores the
// empty report all the same, so the agent's earlier series of that kind go away. Numbers are
// published with shift 0; the shift in the column entries is not read here.
void map_table(const kv_msg& msg, series_builder& b, const char* key, const char* row_label,
               const key_map* columns, size_t n) {
    const char* value = kv_find(msg, key);
    if (value == nullptr || value[0] != '@') return;
    std::vector<json_table::cell> cells;
    if (!json_table::read(value + 1, cells)) return;
    for (const auto& c : cells)
        for (size_t k = 0; k < n; k++)
            if (c.column == columns[k].key)
                b.add(columns[k].family, {{row_label, c.row}}, c.number.c_str(), 0);
}

void map_disk(const kv_msg& msg, series_builder& b) {
    static const key_map k_columns[] = {
        {"total", F_DISK_TOTAL, 0},
        {"used", F_DISK_USED, 0},
        {"free", F_DISK_FREE, 0},
        {"percent", F_DISK_PERCENT, 0},
    };
    map_table(msg, b, "partitions", "mount", k_columns, std::size(k_columns));
}

// For example {"eth0":{"bytes_recv":10}} becomes zeb_network_received_bytes_total with
// interface="eth0" and the value 10.
void map_network(const kv_msg& msg, series_builder& b) {
    static const key_map k_columns[] = {
        {"bytes_recv", F_NET_RECEIVED, 0},
        {"bytes_sent", F_NET_SENT, 0},
    };
    map_table(msg, b, "interfaces", "interface", k_columns, std::size(k_columns));
}

// Ties the packet's plugin name to its mapper and to the slot its report is stored in. The source
// has to be the one family_source gives for the families the mapper adds: render looks in that
// slot alone, and series stored elsewhere would not show up.
struct plugin_map {
    const char* plugin;
    prom_source source;
    void (*map)(const kv_msg&, series_builder&);
};

constexpr plugin_map k_plugins[] = {
    {"os_info", PROM_OS_INFO, map_os_info},         {"cpu_monitor", PROM_CPU, map_cpu},
    {"memory_monitor", PROM_MEMORY, map_memory},    {"disk_monitor", PROM_DISK, map_disk},
    {"network_monitor", PROM_NETWORK, map_network}, {"ping_monitor", PROM_PING, map_ping},
    {"nagios_runner", PROM_CHECKS, map_checks},
};

// A plain decimal as the agent writes its numbers: kept digit for digit.
bool is_plain_decimal(std::string_view s) {
    // Accepts "12" and "-0.5" but not "+1", ".5", "5." or "1e3"; those take the way through a
    // double in prom_append_value.
    size_t i = s.size() > 0 && s[0] == '-' ? 1 : 0;
    size_t int_digits = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') i++, int_digits++;
    if (int_digits == 0) return false;
    if (i == s.size()) return true;
    if (s[i] != '.') return false;
    size_t frac = ++i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') i++;
    return i == s.size() && i > frac;
}

// Digits with an optional sign, point and exponent: what strtod may read
// without taking hexadecimal, "infinity" or locale forms.
bool is_decimal_number(std::string_view s) {
    // Digits are counted on both sides of the point together, so "5." and ".5" pass while a lone
    // "." does not. An exponent needs a digit of its own.
    size_t i = s.size() > 0 && (s[0] == '-' || s[0] == '+') ? 1 : 0;
    size_t digits = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') i++, digits++;
    if (i < s.size() && s[i] == '.') {
        i++;
        while (i < s.size() && s[i] >= '0' && s[i] <= '9') i++, digits++;
    }
    if (digits == 0) return false;
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
        i++;
        if (i < s.size() && (s[i] == '-' || s[i] == '+')) i++;
        size_t exp = i;
        while (i < s.size() && s[i] >= '0' && s[i] <= '9') i++;
        if (i == exp) return false;
    }
    return i == s.size();
}

// to_chars gives the shortest text that reads back as the same double and does not depend on the
// locale. Infinities and NaN are spelled as the exposition format wants them.
void append_double(std::string& out, double v) {
    if (std::isnan(v)) {
        out += "NaN";
    } else if (std::isinf(v)) {
        out += v > 0 ? "+Inf" : "-Inf";
    } else {
        char buf[32];
        auto res = std::to_chars(buf, buf + sizeof buf, v);
        out.append(buf, res.ptr);
    }
}

// A plain decimal divided by 10^shift by moving its point: exact, where a
// division in doubles would print 0.035 ms as 3.5000000000000004e-05 s.
void append_shifted(std::string& out, std::string_view s, int shift) {
    // Expects a string that passed is_plain_decimal, so there is a first character and a digit
    // before any point. With shift 0 it is copied unchanged.
    if (shift == 0) {
        out += s;
        return;
    }
    if (s[0] == '-') {
        out += '-';
        s.remove_prefix(1);
    }
    size_t point = s.find('.');
    std::string digits(s.substr(0, point));
    if (point != std::string_view::npos) digits += s.substr(point + 1);
    // The number of digits left before the point once it has moved. "1234.5" with shift 3 has
    // digits 12345 and length 1, giving 1.2345; "0.035" has digits 0035 and length -2, giving
    // 0.000035.
    long int_len = static_cast<long>(point == std::string_view::npos ? s.size() : point) - shift;
    if (int_len <= 0) {
        out += "0.";
        out.append(static_cast<size_t>(-int_len), '0');
        out += digits;
        return;
    }
    // Drops leading zeros but leaves at least one digit before the point: "01234" with shift 3
    // gives 1.234.
    size_t first = 0;
    while (first + 1 < static_cast<size_t>(int_len) && digits[first] == '0') first++;
    out.append(digits, first, static_cast<size_t>(int_len) - first);
    if (static_cast<size_t>(int_len) < digits.size()) {
        out += '.';
        out.append(digits, static_cast<size_t>(int_len));
    }
}

}  // namespace

// Escapes the three characters the format reserves in label values and puts U+FFFD in place of
// bytes that are not UTF-8, so one odd name cannot make the scrape unreadable.
void prom_append_label_value(std::string& out, std::string_view s) {
    size_t i = 0;
    while (i < s.size()) {
        uint32_t cp;
        size_t n = utf8_sequence(s.substr(i), &cp);
        if (n == 0) {
            out += "\xef\xbf\xbd";
            // Advances by a single byte, so a valid sequence right after a bad byte is still
            // recognised.
            i++;
            continue;
        }
        if (cp == '\\')
            out += "\\\\";
        else if (cp == '"')
            out += "\\\"";
        else if (cp == '\n')
            out += "\\n";
        else
            out.append(s.substr(i, n));
        i += n;
    }
}

// Appends the value as sample text, or returns false and appends nothing. Infinities and NaN
// ignore the shift. "1.5e3" with shift 3 is no plain decimal and goes through a double to become
// 1.5.
bool prom_append_value(std::string& out, const char* text, int shift) {
    std::string_view s(text);
    if (s == "inf" || s == "+inf" || s == "-inf") {
        out += s[0] == '-' ? "-Inf" : "+Inf";
        return true;
    }
    if (s == "nan" || s == "-nan") {
        out += "NaN";
        return true;
    }
    if (!is_decimal_number(s)) return false;
    // strtod sets errno on a range error but does not clear it on success. A plain decimal out of
    // a double's range is not copied digit for digit: one too large goes out as infinity.
    errno = 0;
    double v = strtod(text, nullptr);
    if (errno != ERANGE && is_plain_decimal(s))
        append_shifted(out, s, shift);
    else
        append_double(out, v / std::pow(10.0, shift));
    return true;
}

prom_store::prom_store(prom_limits limits, log_fn log) : limits_(limits), log_(std::move(log)) {}

// Undecodable datagrams are counted in both, so the number decoded is the difference of the two.
void prom_store::count_datagram(bool decoded) {
    datagrams_++;
    if (!decoded) undecodable_++;
}

std::string prom_store::total_note() const {
    return "metrics: " + std::to_string(limits_.max_total_bytes >> 20) +
           " MiB of series kept in all; further series are not kept";
}

// Says a thing once for each flag, however often it recurs. The flag belongs to the caller, which
// can clear it to be told again, as add_agent does with table_noted_. It is set even when there is
// no log function.
void prom_store::note(bool& noted, const std::string& text) {
    if (noted) return;
    noted = true;
    if (log_) log_(text);
}

namespace {

// Agents are kept by their name as the agent label shows it: two names that
// differ only in bytes that are not UTF-8 (both shown as U+FFFD) would give
// the same series twice, which spoils the whole scrape.
std::string agent_key(const char* name) {
    std::string key;
    prom_append_label_value(key, name);
    return key;
}

}  // namespace

// A name decides alone when there is one, wherever the packet came from, and an unknown name gives
// nullptr. Packets without a name go to the first agent last seen by name at the same address and
// port. The pointer leads into agents_ and ends with that entry.
prom_agent* prom_store::find_agent(const kv_msg& msg, const std::string& source, int port) {
    const char* name = kv_find(msg, "name");
    if (name != nullptr) {
        auto it = agents_.find(agent_key(name));
        return it != agents_.end() ? &it->second : nullptr;
    }
    for (auto& [n, a] : agents_)
        if (a.port == port && a.source == source) return &a;
    return nullptr;
}

prom_agent* prom_store::add_agent(const char* name, prom_time now) {
    // Running expire first brings the expired flags up to date; otherwise that happens only on a
    // scrape, and a receiver that is not being scraped would find nobody to evict.
    if (agents_.size() >= limits_.max_agents) {
        expire(now);
        // Room goes to the new agent at the cost of the one silent longest,
        // provided that one has already lost its series.
        auto oldest = agents_.end();
        for (auto it = agents_.begin(); it != agents_.end(); ++it)
            if (it->second.expired &&
                (oldest == agents_.end() || it->second.heard < oldest->second.heard))
                oldest = it;
        if (oldest == agents_.end()) {
            ignored_full_++;
            note(table_noted_, "metrics: " + std::to_string(limits_.max_agents) +
                                   " agents kept; packets of further agents are not kept");
            return nullptr;
        }
        // An expired agent has given back its reports' bytes but still holds its fixed room, which
        // is returned here.
        total_bytes_ -= oldest->second.bytes;
        agents_.erase(oldest);
    }
    prom_agent a;
    a.label = agent_key(name);
    a.bytes = agent_fixed_bytes(a);
    if (total_bytes_ + a.bytes > limits_.max_total_bytes) {
        ignored_full_++;
        note(total_noted_, total_note());
        return nullptr;
    }
    total_bytes_ += a.bytes;
    // An agent got in, so the next time the table is full is worth a new message.
    table_noted_ = false;
    std::string key = a.label;
    return &agents_.emplace(std::move(key), std::move(a)).first->second;
}

// Replaces the agent's report of that kind with r, keeping of r what fits
// its bounds, in report order.
void prom_store::store(prom_agent& a, prom_source s, prom_report& r) {
    // The room is worked out as if the old report were already gone, since the new one takes its
    // place. With a limit of 100 series and 90 held, 30 of them in the old report, the new one may
    // have 40.
    prom_report& old = a.reports[s];
    size_t series_room = limits_.max_series_per_agent - (a.series - old.samples.size());
    // The fixed lines count towards the agent's bytes but are not checked against its own limit
    // when it is added, so a long label can exceed it. std::min makes the room 0 then instead of
    // letting the subtraction wrap.
    size_t agent_room =
        limits_.max_agent_bytes - std::min(limits_.max_agent_bytes, a.bytes - old.bytes);
    size_t total_room =
        limits_.max_total_bytes - std::min(limits_.max_total_bytes, total_bytes_ - old.bytes);
    size_t kept = 0, bytes = 0;
    bool agent_bound = false;
    // Keeps a prefix: the first series that does not fit ends the report, even if a shorter one
    // follows. The agent's own bounds are tested before the common one, so the message names the
    // agent when both are reached.
    while (kept < r.samples.size()) {
        size_t b = line_bytes(r.samples[kept].family, a, r.samples[kept].len);
        if (kept >= series_room || bytes + b > agent_room) {
            agent_bound = true;
            break;
        }
        if (bytes + b > total_room) break;
        bytes += b;
        kept++;
    }
    if (kept < r.samples.size()) {
        // Counted anew for each report, so an agent that stays over its bounds raises the counter
        // with every one.
        dropped_series_ += r.samples.size() - kept;
        if (agent_bound) {
            std::string who;
            human_append_text(who, a.label);
            note(a.limit_noted, "metrics: agent " + who + " has more than " +
                                    std::to_string(limits_.max_series_per_agent) + " series or " +
                                    std::to_string(limits_.max_agent_bytes >> 10) +
                                    " KiB of them; the rest of its reports is not kept");
        } else {
            note(total_noted_, total_note());
        }
        // Rebuilt instead of just shortened, so that the text of the dropped series is released
        // too; the offsets are taken again from the new text.
        prom_report compact;
        for (size_t i = 0; i < kept; i++) {
            const auto& smp = r.samples[i];
            compact.samples.push_back(
                {smp.family, static_cast<uint32_t>(compact.text.size()), smp.len});
            compact.text.append(r.text, smp.off, smp.len);
        }
        compact.bytes = bytes;
        r = std::move(compact);
    }
    // render finds a family by binary search, which needs this order. Stability keeps the report's
    // order within a family, and the text can stay put because each sample carries its own offset.
    std::stable_sort(r.samples.begin(), r.samples.end(),
                     [](const auto& x, const auto& y) { return x.family < y.family; });
    // Kept until the next report of its kind: no room left over from building.
    r.text.shrink_to_fit();
    r.samples.shrink_to_fit();
    // The old report's share has to leave the counts before the move below overwrites it. It is
    // part of each count, so the unsigned subtractions cannot wrap.
    a.series = a.series - old.samples.size() + r.samples.size();
    a.bytes = a.bytes - old.bytes + r.bytes;
    total_bytes_ = total_bytes_ - old.bytes + r.bytes;
    old = std::move(r);
}

// Leaves the agent with its fixed room only: it stays in the table and is still shown, as down.
void prom_store::drop_reports(prom_agent& a) {
    for (prom_report& r : a.reports) {
        a.bytes -= r.bytes;
        total_bytes_ -= r.bytes;
        r = prom_report{};
    }
    a.series = 0;
}

// With an interval of 60 an agent shows as down from 180 on and loses its series at 600. The flag
// keeps later calls from doing the work again until ingest hears from the agent and clears it.
void prom_store::expire(prom_time now) {
    for (auto& [name, a] : agents_) {
        if (!a.expired && now.mono - a.heard >= 10 * a.interval) {
            drop_reports(a);
            a.expired = true;
        }
    }
}

void prom_store::ingest(const kv_msg& msg, const std::string& source, int port, prom_time now) {
    const char* type = kv_find(msg, "ID");
    if (type == nullptr) return;
    bool heartbeat_type = strcmp(type, "HTB") == 0;
    if (!heartbeat_type && strcmp(type, "PLG") != 0) return;

    // Stays null for a plugin that has no entry in the table. Such a packet still counts as a sign
    // of life and can add its agent, but stores nothing.
    const plugin_map* plugin = nullptr;
    if (!heartbeat_type) {
        const char* name = kv_find(msg, "plugin");
        for (const plugin_map& p : k_plugins)
            if (name != nullptr && strcmp(name, p.plugin) == 0) plugin = &p;
    }

    prom_agent* a = find_agent(msg, source, port);
    const char* name = kv_find(msg, "name");
    // Without a name there is no label to publish under, so an unknown source cannot become an
    // agent.
    if (a == nullptr && name == nullptr) {
        ignored_nameless_++;
        return;
    }
    // A refusal was already counted and noted in add_agent.
    if (a == nullptr && (a = add_agent(name, now)) == nullptr) return;
    // The address is learned from named packets only; it is what lets find_agent place later
    // packets that have no name.
    if (name != nullptr) {
        a->source = source;
        a->port = port;
    }
    a->heard = now.mono;
    a->expired = false;
    // Any packet other than a heartbeat with a shutdown pair clears this, so an agent that comes
    // back is up again with its first packet.
    a->stopped = heartbeat_type && kv_find(msg, "shutdown") != nullptr;

    prom_report r;
    if (heartbeat_type) {
        const char* interval = kv_find(msg, "interval");
        if (interval == nullptr) return;  // a notice or a command reply
        char* end = nullptr;
        long long v = strtoll(interval, &end, 10);
        // Text that is not wholly a number leaves the previous interval in force. The lower bound
        // matters: with an interval of 0 render could not show any agent as up, and expire would
        // drop its series at once.
        if (end != interval && *end == '\0') a->interval = std::clamp<long long>(v, 1, 86400);
        a->has_heartbeat = true;
        a->heartbeat_wall = now.wall;
        series_builder b(*a, r);
        map_heartbeat(msg, b);
        store(*a, PROM_HEARTBEAT, r);
    } else if (plugin != nullptr) {
        series_builder b(*a, r);
        plugin->map(msg, b);
        store(*a, plugin->source, r);
    }
}

namespace {

// The help text is written without escaping, so it must hold no backslash or line break. Call this
// once for each metric, before its samples.
void append_header(std::string& out, const char* name, const char* type, const char* help) {
    out += "# HELP ";
    out += name;
    out += ' ';
    out += help;
    out += "\n# TYPE ";
    out += name;
    out += ' ';
    out += type;
    out += '\n';
}

void append_family_header(std::string& out, uint16_t f) {
    append_header(out, k_families[f].name, k_families[f].type, k_families[f].help);
}

// rest begins right after the agent label's closing quote: further labels or the brace, then the
// value. A change to this layout has to be made in line_bytes too, or the limits count something
// else.
void append_agent_line(std::string& out, uint16_t f, const prom_agent& a, std::string_view rest) {
    out += k_families[f].name;
    out += "{agent=\"";
    out += a.label;
    out += '"';
    out += rest;
    out += '\n';
}

void append_counter(std::string& out, const char* name, const char* type, const char* help,
                    uint64_t v) {
    append_header(out, name, type, help);
    out += name;
    out += ' ';
    out += std::to_string(v);
    out += '\n';
}

}  // namespace

// Appends a whole scrape to out. Expiring first means that series of long silent agents are gone
// before any line is written.
void prom_store::render(std::string& out, prom_time now) {
    expire(now);
    if (!agents_.empty()) {
        append_family_header(out, F_AGENT_UP);
        for (const auto& [name, a] : agents_) {
            // A shutdown notice gives 0 at once, though the agent's last series stay until it
            // expires. With an interval of 60, silence of 179 is still up and 180 is not.
            bool up = !a.stopped && now.mono - a.heard < 3 * a.interval;
            append_agent_line(out, F_AGENT_UP, a, up ? "} 1" : "} 0");
        }
    }
    // The header waits for the first sample, so a family nobody reports leaves no trace in the
    // output.
    bool header = false;
    for (const auto& [name, a] : agents_) {
        if (!a.has_heartbeat) continue;
        if (!header) append_family_header(out, F_AGENT_HEARTBEAT);
        header = true;
        std::string rest = "} ";
        // Rounded to milliseconds: 1700000000.123456 goes out as 1700000000.123.
        append_double(rest, std::round(a.heartbeat_wall * 1000) / 1000);
        append_agent_line(out, F_AGENT_HEARTBEAT, a, rest);
    }
    // Families on the outside and agents on the inside, because the format wants all lines of a
    // metric in one group while the reports are kept by agent.
    for (uint16_t f = F_AGENT_ACKS; f < F_FAMILIES; f++) {
        header = false;
        prom_source s = family_source(f);
        for (const auto& [name, a] : agents_) {
            // One report holds all series of this family for the agent, sorted by store. The
            // search compares families alone, so the zero offset and length of the probe play no
            // part.
            const prom_report& r = a.reports[s];
            auto range =
                std::equal_range(r.samples.begin(), r.samples.end(), prom_report::sample{f, 0, 0},
                                 [](const auto& x, const auto& y) { return x.family < y.family; });
            for (auto it = range.first; it != range.second; ++it) {
                if (!header) append_family_header(out, f);
                header = true;
                append_agent_line(out, f, a, std::string_view(r.text).substr(it->off, it->len));
            }
        }
    }
    append_counter(out, "zeb_listen_datagrams_total", "counter", "Datagrams received.", datagrams_);
    append_counter(out, "zeb_listen_undecodable_datagrams_total", "counter",
                   "Datagrams that did not decode.", undecodable_);
    // Counts expired agents too, as they stay in the table until a new one needs the place.
    append_counter(out, "zeb_listen_agents", "gauge", "Agents kept.", agents_.size());
    // Written out by hand because two samples, told apart by their reason label, share one header.
    append_header(
        out, "zeb_listen_ignored_packets_total", "counter",
        "Packets not kept: no room for another agent, or no name from an unknown source.");
    out += "zeb_listen_ignored_packets_total{reason=\"agent_limit\"} " +
           std::to_string(ignored_full_) + "\n";
    out += "zeb_listen_ignored_packets_total{reason=\"no_name\"} " +
           std::to_string(ignored_nameless_) + "\n";
    append_counter(out, "zeb_listen_dropped_series_total", "counter",
                   "Series not kept because an agent or all together passed their bounds.",
                   dropped_series_);
}
