#include "prom_map.h"

#include <algorithm>
#include <cstring>
#include <string_view>
#include <unordered_set>
#include <utility>

#include "monitors/report_keys.h"
#include "prom_text.h"
#include "protocol/strict_json.h"

// clang-format off
constexpr std::array<prom_family, PROM_FAMILIES> k_prom_families = {{
    {PROM_F_AGENT_UP, "zeb_agent_up", "gauge", PROM_HEARTBEAT, false, "1 while the agent is heard from; 0 after three heartbeat intervals of silence or its shutdown notice."},
    {PROM_F_AGENT_HEARTBEAT, "zeb_agent_last_heartbeat_timestamp_seconds", "gauge", PROM_HEARTBEAT, false, "When this receiver got the agent's latest heartbeat, in seconds since the epoch."},
    {PROM_F_AGENT_ACKS, "zeb_agent_acks_total", "counter", PROM_HEARTBEAT, true, "ACKs the agent has counted on the connection of its latest heartbeat."},
    {PROM_F_AGENT_RTT, "zeb_agent_rtt_seconds", "gauge", PROM_HEARTBEAT, true, "Round-trip time of the agent's latest ACK."},
    {PROM_F_AGENT_INFO, "zeb_agent_info", "gauge", PROM_OS_INFO, true, "The agent's system information report; always 1."},
    {PROM_F_CPU_USAGE, "zeb_cpu_usage_percent", "gauge", PROM_CPU, true, "CPU time neither idle nor waiting for I/O since the previous report."},
    {PROM_F_CPU_USER, "zeb_cpu_user_percent", "gauge", PROM_CPU, true, "CPU time in user mode, nice included, since the previous report."},
    {PROM_F_CPU_SYSTEM, "zeb_cpu_system_percent", "gauge", PROM_CPU, true, "CPU time in the kernel, interrupts included, since the previous report."},
    {PROM_F_CPU_IDLE, "zeb_cpu_idle_percent", "gauge", PROM_CPU, true, "CPU time idle since the previous report."},
    {PROM_F_CPU_IOWAIT, "zeb_cpu_iowait_percent", "gauge", PROM_CPU, true, "CPU time waiting for I/O since the previous report."},
    {PROM_F_LOAD1, "zeb_load1", "gauge", PROM_CPU, true, "Load average over 1 minute."},
    {PROM_F_LOAD5, "zeb_load5", "gauge", PROM_CPU, true, "Load average over 5 minutes."},
    {PROM_F_LOAD15, "zeb_load15", "gauge", PROM_CPU, true, "Load average over 15 minutes."},
    {PROM_F_CPU_CORES, "zeb_cpu_cores", "gauge", PROM_CPU, true, "Number of processors."},
    {PROM_F_UPTIME, "zeb_uptime_seconds", "gauge", PROM_CPU, true, "Time since the machine started."},
    {PROM_F_MEM_TOTAL, "zeb_memory_total_bytes", "gauge", PROM_MEMORY, true, "Memory in all."},
    {PROM_F_MEM_USED, "zeb_memory_used_bytes", "gauge", PROM_MEMORY, true, "Memory in use: total less available."},
    {PROM_F_MEM_AVAILABLE, "zeb_memory_available_bytes", "gauge", PROM_MEMORY, true, "Memory available to new work without swapping."},
    {PROM_F_MEM_FREE, "zeb_memory_free_bytes", "gauge", PROM_MEMORY, true, "Memory not used at all."},
    {PROM_F_MEM_PERCENT, "zeb_memory_used_percent", "gauge", PROM_MEMORY, true, "Memory in use as a share of the total."},
    {PROM_F_MEM_BUFFERS, "zeb_memory_buffers_bytes", "gauge", PROM_MEMORY, true, "Memory in kernel buffers."},
    {PROM_F_MEM_CACHED, "zeb_memory_cached_bytes", "gauge", PROM_MEMORY, true, "Memory in the page cache."},
    {PROM_F_MEM_ACTIVE, "zeb_memory_active_bytes", "gauge", PROM_MEMORY, true, "Memory used recently."},
    {PROM_F_MEM_INACTIVE, "zeb_memory_inactive_bytes", "gauge", PROM_MEMORY, true, "Memory not used recently."},
    {PROM_F_SWAP_TOTAL, "zeb_swap_total_bytes", "gauge", PROM_MEMORY, true, "Swap space in all."},
    {PROM_F_SWAP_USED, "zeb_swap_used_bytes", "gauge", PROM_MEMORY, true, "Swap space in use."},
    {PROM_F_SWAP_FREE, "zeb_swap_free_bytes", "gauge", PROM_MEMORY, true, "Swap space free."},
    {PROM_F_SWAP_PERCENT, "zeb_swap_used_percent", "gauge", PROM_MEMORY, true, "Swap space in use as a share of the total."},
    {PROM_F_DISK_TOTAL, "zeb_disk_total_bytes", "gauge", PROM_DISK, true, "Size of the file system."},
    {PROM_F_DISK_USED, "zeb_disk_used_bytes", "gauge", PROM_DISK, true, "Space used on the file system."},
    {PROM_F_DISK_FREE, "zeb_disk_free_bytes", "gauge", PROM_DISK, true, "Space available to unprivileged users on the file system."},
    {PROM_F_DISK_PERCENT, "zeb_disk_used_percent", "gauge", PROM_DISK, true, "Capacity in use as df shows it."},
    {PROM_F_NET_RECEIVED, "zeb_network_received_bytes_total", "counter", PROM_NETWORK, true, "Bytes received on the interface."},
    {PROM_F_NET_SENT, "zeb_network_sent_bytes_total", "counter", PROM_NETWORK, true, "Bytes sent on the interface."},
    {PROM_F_PING_MIN, "zeb_ping_rtt_min_seconds", "gauge", PROM_PING, true, "Shortest round trip of the latest pings; +Inf without replies."},
    {PROM_F_PING_AVG, "zeb_ping_rtt_avg_seconds", "gauge", PROM_PING, true, "Average round trip of the latest pings; +Inf without replies."},
    {PROM_F_PING_MAX, "zeb_ping_rtt_max_seconds", "gauge", PROM_PING, true, "Longest round trip of the latest pings; +Inf without replies."},
    {PROM_F_PING_LOSS, "zeb_ping_loss_ratio", "gauge", PROM_PING, true, "Share of the latest pings that got no reply."},
    {PROM_F_CHECK_STATUS, "zeb_check_status", "gauge", PROM_CHECKS, true, "State of the check command: 0 OK, 1 WARNING, 2 CRITICAL, 3 UNKNOWN."},
    {PROM_F_CHECK_PERFDATA, "zeb_check_perfdata", "gauge", PROM_CHECKS, true, "A performance-data value of the check, in the unit its uom label names."},
}};
// clang-format on

namespace {

// The table is indexed by id: a row out of place would give one family's
// lines the name of another.
constexpr bool families_in_order() {
    for (size_t i = 0; i < PROM_FAMILIES; i++)
        if (k_prom_families[i].id != i) return false;
    return true;
}
static_assert(families_in_order());

struct label {
    const char* name;
    std::string_view value;
};

// Collects one report's series, dropping repeats of the same labels (two
// ping hosts that differ only in '.' and '-' share one key prefix).
class series_builder {
  public:
    explicit series_builder(prom_report& r) : r_(r) {
        r_.text.clear();
        r_.samples.clear();
        r_.bytes = 0;
    }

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
        std::string key = std::to_string(f) + r_.text.substr(off);
        r_.text += ' ';
        if (!prom_append_value(r_.text, value, shift) || !seen_.insert(std::move(key)).second) {
            r_.text.resize(off);
            return;
        }
        uint32_t len = static_cast<uint32_t>(r_.text.size() - off);
        r_.samples.push_back({f, static_cast<uint32_t>(off), len});
    }

  private:
    prom_report& r_;
    std::unordered_set<std::string> seen_;
};

int pair_count(const kv_msg& msg) {
    return std::clamp<int>(msg.count, 0, KV_MAX_PAIRS);
}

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
    const char* key;
    uint16_t family;
    int shift;
};

void map_plain(const kv_msg& msg, series_builder& b, const key_map* map, size_t n) {
    const auto& pairs = msg.pairs;
    int count = pair_count(msg);
    for (int i = 0; i < count; i++)
        for (size_t k = 0; k < n; k++)
            if (strcmp(pairs[i].key, map[k].key) == 0)
                b.add(map[k].family, {}, pairs[i].value, map[k].shift);
}

void map_heartbeat(const kv_msg& msg, series_builder& b) {
    static const key_map k_map[] = {{"acks", PROM_F_AGENT_ACKS, 0}, {"rtt", PROM_F_AGENT_RTT, 3}};
    map_plain(msg, b, k_map, std::size(k_map));
}

void map_cpu(const kv_msg& msg, series_builder& b) {
    static const key_map k_map[] = {
        {"cpu_percent", PROM_F_CPU_USAGE, 0},    {"cpu_user", PROM_F_CPU_USER, 0},
        {"cpu_system", PROM_F_CPU_SYSTEM, 0},    {"cpu_idle", PROM_F_CPU_IDLE, 0},
        {"cpu_iowait", PROM_F_CPU_IOWAIT, 0},    {"load_1min", PROM_F_LOAD1, 0},
        {"load_5min", PROM_F_LOAD5, 0},          {"load_15min", PROM_F_LOAD15, 0},
        {"cpu_core_count", PROM_F_CPU_CORES, 0}, {"uptime_seconds", PROM_F_UPTIME, 0},
    };
    map_plain(msg, b, k_map, std::size(k_map));
}

void map_memory(const kv_msg& msg, series_builder& b) {
    static const key_map k_map[] = {
        {"memory_total", PROM_F_MEM_TOTAL, 0},
        {"memory_used", PROM_F_MEM_USED, 0},
        {"memory_available", PROM_F_MEM_AVAILABLE, 0},
        {"memory_free", PROM_F_MEM_FREE, 0},
        {"memory_percent", PROM_F_MEM_PERCENT, 0},
        {"memory_buffers", PROM_F_MEM_BUFFERS, 0},
        {"memory_cached", PROM_F_MEM_CACHED, 0},
        {"memory_active", PROM_F_MEM_ACTIVE, 0},
        {"memory_inactive", PROM_F_MEM_INACTIVE, 0},
        {"swap_total", PROM_F_SWAP_TOTAL, 0},
        {"swap_used", PROM_F_SWAP_USED, 0},
        {"swap_free", PROM_F_SWAP_FREE, 0},
        {"swap_percent", PROM_F_SWAP_PERCENT, 0},
    };
    map_plain(msg, b, k_map, std::size(k_map));
}

void map_os_info(const kv_msg& msg, series_builder& b) {
    auto get = [&](const char* key) {
        const char* v = kv_find(msg, key);
        return std::string_view(v != nullptr ? v : "");
    };
    b.add(PROM_F_AGENT_INFO,
          {{"kernel", get("release")},
           {"node", get("node")},
           {"machine", get("machine")},
           {"distro_id", get("distro_id")},
           {"distro_version_id", get("distro_version_id")},
           {"zeb_version", get("zeb_version")},
           {"owner", get("owner")}},
          "1", 0);
}

void map_ping(const kv_msg& msg, series_builder& b) {
    static const key_map k_suffixes[] = {
        {k_ping_rtt_min_suffix, PROM_F_PING_MIN, 3},
        {k_ping_rtt_avg_suffix, PROM_F_PING_AVG, 3},
        {k_ping_rtt_max_suffix, PROM_F_PING_MAX, 3},
        {k_ping_loss_suffix, PROM_F_PING_LOSS, 2},
    };
    const auto& pairs = msg.pairs;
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

// Names and labels may both hold '_', so the runner's order tells which is
// which (report_keys.h): a check starts where a status key is followed by
// the same prefix with the status code's suffix.
// Whether a check starts at pair i, and its name.
template <typename Pairs>
bool check_starts(const Pairs& pairs, int i, int count, std::string& check) {
    std::string_view key = pairs[i].key;
    if (!ends_with(key, k_check_status_suffix) || i + 1 >= count) return false;
    std::string_view prefix = key.substr(0, key.size() - strlen(k_check_status_suffix));
    if (std::string(prefix) + k_check_status_code_suffix != pairs[i + 1].key) return false;
    check = prefix;
    return true;
}

void map_checks(const kv_msg& msg, series_builder& b) {
    const auto& pairs = msg.pairs;
    int count = pair_count(msg);
    std::string check;
    bool in_check = false;
    for (int i = 0; i < count; i++) {
        std::string_view key = pairs[i].key;
        if (is_frame_key(key)) continue;
        if (check_starts(pairs, i, count, check)) {
            in_check = true;
            b.add(PROM_F_CHECK_STATUS, {{"check", check}}, pairs[i + 1].value, 0);
            i++;
            if (i + 1 < count && check + k_check_output_suffix == pairs[i + 1].key) i++;
            continue;
        }
        if (!in_check || key.size() <= check.size() || key.substr(0, check.size()) != check ||
            key[check.size()] != '_')
            continue;
        std::string_view perf_label = key.substr(check.size() + 1);
        const char* value = pairs[i].value;
        if (i + 1 < count && std::string(key) + k_check_uom_suffix == pairs[i + 1].key) {
            std::string_view uom = pairs[++i].value;
            if (!uom.empty()) {
                b.add(PROM_F_CHECK_PERFDATA,
                      {{"check", check}, {"label", perf_label}, {"uom", uom}}, value, 0);
                continue;
            }
        }
        b.add(PROM_F_CHECK_PERFDATA, {{"check", check}, {"label", perf_label}}, value, 0);
    }
}

// The '@' tables of the disk and network reports: {"ROW":{"COLUMN":VALUE,...},...}.
// Numbers are kept as written; members of other kinds are skipped; a row
// that is not an object spoils the whole table.
class table_sink : public json_sink {
  public:
    struct cell {
        std::string row;
        std::string column;
        std::string_view number;
    };
    std::vector<cell> cells;

    bool token(const json_token& t) override {
        switch (t.depth) {
            case 0:
                return t.kind == JSON_OBJECT_BEGIN || t.kind == JSON_OBJECT_END;
            case 1:
                if (t.kind == JSON_KEY) {
                    row_.clear();
                    strict_json_decode_string(row_, t.text);
                }
                return t.kind == JSON_KEY || t.kind == JSON_OBJECT_BEGIN ||
                       t.kind == JSON_OBJECT_END;
            case 2:
                if (t.kind == JSON_KEY) {
                    column_.clear();
                    strict_json_decode_string(column_, t.text);
                } else if (t.kind == JSON_NUMBER) {
                    cells.push_back({row_, column_, t.text});
                }
                return true;
            default:
                return true;
        }
    }

  private:
    std::string row_;
    std::string column_;
};

void map_table(const kv_msg& msg, series_builder& b, const char* key, const char* row_label,
               const key_map* columns, size_t n) {
    const char* value = kv_find(msg, key);
    if (value == nullptr || value[0] != '@') return;
    table_sink table;
    if (!strict_json_read(value + 1, table)) return;
    for (const auto& c : table.cells)
        for (size_t k = 0; k < n; k++)
            if (c.column == columns[k].key)
                b.add(columns[k].family, {{row_label, c.row}}, std::string(c.number).c_str(), 0);
}

void map_disk(const kv_msg& msg, series_builder& b) {
    static const key_map k_columns[] = {
        {"total", PROM_F_DISK_TOTAL, 0},
        {"used", PROM_F_DISK_USED, 0},
        {"free", PROM_F_DISK_FREE, 0},
        {"percent", PROM_F_DISK_PERCENT, 0},
    };
    map_table(msg, b, k_disk_table_key, "mount", k_columns, std::size(k_columns));
}

void map_network(const kv_msg& msg, series_builder& b) {
    static const key_map k_columns[] = {
        {"bytes_recv", PROM_F_NET_RECEIVED, 0},
        {"bytes_sent", PROM_F_NET_SENT, 0},
    };
    map_table(msg, b, k_network_table_key, "interface", k_columns, std::size(k_columns));
}

struct plugin_map {
    const char* plugin;
    prom_source source;
};

constexpr plugin_map k_plugins[] = {
    {k_plugin_os_info, PROM_OS_INFO}, {k_plugin_cpu, PROM_CPU},
    {k_plugin_memory, PROM_MEMORY},   {k_plugin_disk, PROM_DISK},
    {k_plugin_network, PROM_NETWORK}, {k_plugin_ping, PROM_PING},
    {k_plugin_checks, PROM_CHECKS},
};

// Indexed by prom_source.
constexpr void (*k_maps[PROM_SOURCES])(const kv_msg&, series_builder&) = {
    map_heartbeat, map_os_info, map_cpu, map_memory, map_disk, map_network, map_ping, map_checks,
};

}  // namespace

prom_source prom_plugin_source(const char* plugin) {
    if (plugin == nullptr) return PROM_SOURCES;
    for (const plugin_map& p : k_plugins)
        if (strcmp(plugin, p.plugin) == 0) return p.source;
    return PROM_SOURCES;
}

void prom_map(prom_source s, const kv_msg& msg, prom_report& r) {
    if (s >= PROM_SOURCES) return;
    series_builder b(r);
    k_maps[s](msg, b);
}

void prom_check_outputs(const kv_msg& msg, std::vector<prom_check_output>& out) {
    out.clear();
    const auto& pairs = msg.pairs;
    int count = pair_count(msg);
    std::string check;
    for (int i = 0; i + 2 < count; i++) {
        if (!check_starts(pairs, i, count, check)) continue;
        if (check + k_check_output_suffix == pairs[i + 2].key)
            out.push_back({check, pairs[i + 2].value});
        i += 2;
    }
}
