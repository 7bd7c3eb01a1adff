#include "monitors/disk.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "monitors/command_output.h"
#include "monitors/monitor_thread.h"
#include "monitors/monitors.h"
#include "platform/child.h"
#include "platform/clock.h"
#include "platform/failure_log.h"
#include "platform/text_file.h"

namespace {

struct df_line {
    char mount[256];
    long long blocks;
    long long used;
    long long avail;
    int percent;
};

// The mount is the first word of the last column, since %255s stops at white space: "/mnt/my disk"
// gives "/mnt/my". With a field missing the result is false and *out may be partly filled.
bool parse_df_line(const char* line, df_line* out) {
    char fs[256];
    char capacity[16];
    if (sscanf(line, "%255s %lld %lld %lld %15s %255s", fs, &out->blocks, &out->used, &out->avail,
               capacity, out->mount) != 6)
        return false;
    // strtol stops at the percent sign: "42%" gives 42, and a bare "-" gives 0.
    out->percent = static_cast<int>(strtol(capacity, nullptr, 10));
    return true;
}

// An empty list lets every mount through; otherwise the whole name must equal one of the entries,
// so "/home" does not cover "/home/data".
bool mount_wanted(const char* mount, const config& cfg) {
    int n = std::min(cfg.disk_mount_count, CFG_MAX_MOUNTS);
    if (n <= 0) return true;
    for (int i = 0; i < n; ++i)
        if (strcmp(mount, cfg.disk_mounts[i]) == 0) return true;
    return false;
}

// Blocks to bytes; wraps instead of overflowing on absurd df figures.
long long kib(long long blocks) {
    return static_cast<long long>(static_cast<uint64_t>(blocks) * 1024u);
}

}  // namespace

void disk_escape(const char* mount, char (&out)[MONITOR_LINE_SIZE]) {
    size_t n = 0;
    for (size_t i = 0; mount[i] != '\0'; ++i) {
        if (i > 0 && n > 509) break;
        if (mount[i] == ';') {
            if (n + REPORT_JSON_SEMICOLON_LEN >= sizeof out) break;
            memcpy(out + n, REPORT_JSON_SEMICOLON, REPORT_JSON_SEMICOLON_LEN);
            n += REPORT_JSON_SEMICOLON_LEN;
            continue;
        }
        if (mount[i] == '"' || mount[i] == '\\') out[n++] = '\\';
        out[n++] = mount[i];
    }
    out[n] = '\0';
}

bool disk_parse(const char* text, size_t len, const config& cfg, report_json& json) {
    line_reader lines(text, len);
    char line[MONITOR_LINE_SIZE];
    if (!lines.next(line, sizeof line)) return false;  // the header
    bool added = false;
    while (lines.next(line, sizeof line)) {
        df_line d;
        if (!parse_df_line(line, &d) || !mount_wanted(d.mount, cfg)) continue;
        char escaped[MONITOR_LINE_SIZE];
        disk_escape(d.mount, escaped);
        char entry[512];
        int n = snprintf(entry, sizeof entry,
                         "%s\"%s\":{\"total\":%lld,\"used\":%lld,\"free\":%lld,\"percent\":%d}",
                         json.sep(), escaped, kib(d.blocks), kib(d.used), kib(d.avail), d.percent);
        // A cut entry would break the object: drop it like one that does not fit.
        if (n < 0 || static_cast<size_t>(n) >= sizeof entry) continue;
        if (json.add(entry, static_cast<size_t>(n))) added = true;
    }
    return added;
}

bool disk_report(kv_msg& msg, const char* text, size_t len, const config& cfg, double now) {
    msg.count = 0;
    report_json json;
    if (!disk_parse(text, len, cfg, json)) return false;
    char value[KV_VALUE_SIZE];
    json.finish(value);
    kv_set(msg, "plugin", "disk_monitor");
    kv_set(msg, "partitions", value);
    kv_set_dbl(msg, "_timestamp", now);
    return true;
}

bool disk_run(kv_msg& msg, const config& cfg) {
    msg.count = 0;
    char* out = monitor_output_buffer();
    if (out == nullptr) return false;
    static const char* const argv[] = {"df", "-P", nullptr};
    child_spec spec;
    spec.argv = argv;
    child_result r = child_run(spec, out, MONITOR_OUTPUT_CAP, &g_monitor_stop);
    static failure_log start_failure;
    if (!r.started) {
        start_failure.failed("cannot start df: %s", strerror(r.error));
        return false;
    }
    start_failure.worked();
    if (r.stopped) return false;
    return disk_report(msg, out, r.len, cfg, clock_now());
}

void plugin_disk_monitor(conn& c, const config& cfg) {
    kv_msg& msg = monitor_record();
    if (disk_run(msg, cfg)) monitor_send(c, msg, "disk_monitor");
}
