#include "monitors/cpu.h"

#include <sys/stat.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "monitors/command_output.h"
#include "monitors/counters.h"
#include "monitors/report_keys.h"
#include "monitors/rounding.h"
#include "platform/clock.h"
#include "platform/failure_log.h"
#include "platform/line_pieces.h"
#include "platform/text_file.h"

cpu_sample g_cpu_prev;
// Set together with g_cpu_prev after a good read. It stays false when the first run is stopped
// during its wait, so the next run takes a new baseline.
bool g_cpu_have_prev = false;

namespace {

constexpr char k_online[] = "/sys/devices/system/cpu/online";
constexpr char k_processor[] = "processor";
constexpr int k_processor_len = sizeof k_processor - 1;

// One decimal: a percentage of the total difference.
double share(int64_t part, double total) {
    // For 1 part in 3 the percentage 33.33 is scaled to 333.3, rounded to 333 and divided back to
    // 33.3.
    return round_half_away(((static_cast<double>(part) * 100.0) / total) * 10.0) / 10.0;
}

double two_decimals(double v) {
    return round_half_away(100.0 * v) / 100.0;
}

}  // namespace

// Returns false, with out untouched, when there is no aggregate line or it has fewer than four
// numbers.
bool cpu_parse_stat(std::string_view text, cpu_sample& out) {
    line_reader lines(text);
    char line[LINE_SIZE_SHORT];
    while (lines.next(line)) {
        // The blank is part of the match: it keeps out the per-processor lines such as "cpu0".
        if (strncmp(line, "cpu ", 4) != 0) continue;
        // Columns that a shorter line lacks stay 0 and add nothing to the sums.
        int64_t col[7] = {0, 0, 0, 0, 0, 0, 0};
        int got = 0;
        const char* p = line + 4;
        while (got < 7) {
            char* end;
            long long v = strtoll(p, &end, 10);
            if (end == p) break;
            col[got++] = v;
            p = end;
        }
        // Only the first aggregate line counts, even when it is short.
        if (got < 4) return false;
        // The columns are user, nice, system, idle, iowait, irq and softirq. Each goes into
        // exactly one of the four figures, so these add up to the total, modulo 2^64.
        out.user = counter_add(col[0], col[1]);
        out.system = counter_add(counter_add(col[2], col[5]), col[6]);
        out.idle = col[3];
        out.iowait = col[4];
        out.total = 0;
        for (int64_t v : col) out.total = counter_add(out.total, v);
        return true;
    }
    return false;
}

bool read_cpu_sample(cpu_sample& out) {
    // The aggregate line comes first; the per-processor and interrupt lines
    // behind it can be long on big machines and are not needed.
    constexpr size_t k_stat_cap = 8192;
    static failure_log open_failure;
    std::span<char> buf = monitor_output_buffer();
    if (buf.empty()) return false;
    std::optional<std::string_view> text =
        text_file_read("/proc/stat", buf.first(k_stat_cap), open_failure);
    // Parsed at once, since the next read into this thread's buffer overwrites the text.
    return text && cpu_parse_stat(*text, out);
}

// Counts the pieces that begin with "processor", where a piece is a line or, in a long line, each
// further LINE_SIZE_SHORT - 1 characters. The state is kept between calls, so chunks may split
// anywhere: after "proc" matched_ is 4, and "essor" in the next chunk completes the word. A
// matched_ of -1 means that the current piece is decided.
void cpuinfo_counter::feed(std::string_view chunk) {
    const char* p = chunk.data();
    size_t n = chunk.size();
    constexpr size_t piece = LINE_SIZE_SHORT - 1;
    size_t i = 0;
    while (i < n) {
        if (col_ % piece == 0) matched_ = 0;
        if (matched_ < 0) {
            // Nothing to match before the next piece starts: the next line,
            // or the next piece of a long line.
            size_t lim = piece - col_ % piece;
            // Never past the chunk: the rest of the piece is skipped in the next call.
            if (lim > n - i) lim = n - i;
            const char* nl = static_cast<const char*>(memchr(p + i, '\n', lim));
            if (nl != nullptr) {
                i = static_cast<size_t>(nl - p) + 1;
                col_ = 0;
            } else {
                i += lim;
                col_ += lim;
            }
            continue;
        }
        char ch = p[i++];
        if (ch == k_processor[matched_]) {
            if (++matched_ == k_processor_len) {
                count_++;
                matched_ = -1;
            }
        } else {
            matched_ = -1;
        }
        col_ = ch == '\n' ? 0 : col_ + 1;
    }
}

// Adds up a list of single numbers and ranges: "0-3,8-9" gives 4 + 2 = 6. out is written only when
// the whole text is a valid list.
bool cpu_parse_online(const char* text, long long& out) {
    long long count = 0;
    const char* p = text;
    for (;;) {
        // Tested before strtoll, which would accept blanks and a sign. This also rejects an empty
        // text and a trailing comma.
        if (*p < '0' || *p > '9') return false;
        char* end;
        long long first = strtoll(p, &end, 10);
        long long last = first;
        p = end;
        if (*p == '-') {
            if (p[1] < '0' || p[1] > '9') return false;
            last = strtoll(p + 1, &end, 10);
            p = end;
        }
        // strtoll saturates; a range that runs backwards is no list.
        if (last < first || last == LLONG_MAX) return false;
        count += last - first + 1;
        if (*p != ',') break;
        ++p;
    }
    if (*p == '\n') ++p;
    if (*p != '\0' || count <= 0) return false;
    out = count;
    return true;
}

long long cpu_core_count() {
    // One line even with thousands of processors, unless they alternate.
    char online[1024];
    long long n = 0;
    static failure_log online_failure;
    static failure_log info_failure;
    std::optional<std::string_view> list = text_file_read(k_online, online, online_failure, true);
    if (list && !list->empty() && cpu_parse_online(online, n)) return n;

    text_file info("/proc/cpuinfo");
    text_file_report(info_failure, "/proc/cpuinfo", info.is_open());
    if (!info.is_open()) return 0;
    // Read in chunks: the file holds about a kilobyte per processor.
    cpuinfo_counter counter;
    char chunk[4096];
    size_t got;
    while ((got = info.read(chunk)) > 0) counter.feed({chunk, got});
    return counter.count();
}

bool cpu_fill_report(kv_msg& msg, const cpu_sample& prev, const cpu_sample& cur,
                     const cpu_extras& ex, double ts) {
    int64_t d_total = counter_sub(cur.total, prev.total);
    if (d_total == 0) return false;
    double total = static_cast<double>(d_total);
    int64_t d_idle = counter_sub(cur.idle, prev.idle);
    int64_t d_iowait = counter_sub(cur.iowait, prev.iowait);

    msg.count = 0;
    kv_set(msg, "plugin", k_plugin_cpu);
    kv_set_dbl(
        msg, "cpu_percent",
        round_half_away(
            ((1.0 - static_cast<double>(counter_add(d_idle, d_iowait)) / total) * 100.0) * 10.0) /
            10.0);
    kv_set_dbl(msg, "cpu_user", share(counter_sub(cur.user, prev.user), total));
    kv_set_dbl(msg, "cpu_system", share(counter_sub(cur.system, prev.system), total));
    kv_set_dbl(msg, "cpu_idle", share(d_idle, total));
    // A kernel that counts iowait at all reports it every time, even as 0.
    if (cur.iowait != 0 || prev.iowait != 0) kv_set_dbl(msg, "cpu_iowait", share(d_iowait, total));
    if (ex.have_load) {
        kv_set_dbl(msg, "load_1min", two_decimals(ex.load[0]));
        kv_set_dbl(msg, "load_5min", two_decimals(ex.load[1]));
        kv_set_dbl(msg, "load_15min", two_decimals(ex.load[2]));
    }
    if (ex.core_count > 0) kv_set_int(msg, "cpu_core_count", ex.core_count);
    if (ex.have_uptime) kv_set_int(msg, "uptime_seconds", ex.uptime_s);
    kv_set_dbl(msg, "_timestamp", ts);
    return true;
}

namespace {

// How old a core count may grow while the online list looks unchanged: sysfs
// does not always move the file's time when a processor comes or goes.
constexpr int64_t k_cores_max_age_ms = 60 * 1000;

// The online list's modification time in nanoseconds; -1 when it cannot be
// had.
int64_t online_mtime_ns() {
    struct stat st;
    if (stat(k_online, &st) != 0) return -1;
    return static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
}

}  // namespace

void cpu_baseline() {
    if (!g_cpu_have_prev && read_cpu_sample(g_cpu_prev)) g_cpu_have_prev = true;
}

long long plugin_cpu_monitor::core_count() {
    int64_t now = clock_mono_ms();
    int64_t mtime = online_mtime_ns();
    if (cores_read_ms_ < 0 || mtime != online_mtime_ns_ ||
        now - cores_read_ms_ >= k_cores_max_age_ms) {
        cores_ = cpu_core_count();
        cores_read_ms_ = now;
        online_mtime_ns_ = mtime;
    }
    return cores_;
}

bool plugin_cpu_monitor::begin(child_set&, const config&) {
    ready_ms_ = 0;
    if (g_cpu_have_prev) {
        prev_ = g_cpu_prev;
        return true;
    }
    if (!read_cpu_sample(prev_)) return false;
    ready_ms_ = clock_mono_ms() + 1000;
    return true;
}

bool plugin_cpu_monitor::advance(child_set&, const config&) {
    return clock_mono_ms() >= ready_ms_;
}

int plugin_cpu_monitor::watch(std::span<pollfd>, int& timeout_ms) {
    timeout_ms = static_cast<int>(std::max<int64_t>(ready_ms_ - clock_mono_ms(), 0));
    return 0;
}

bool plugin_cpu_monitor::report(kv_msg& msg, const config&) {
    cpu_sample cur;
    if (!read_cpu_sample(cur)) return false;
    g_cpu_prev = cur;
    g_cpu_have_prev = true;
    if (cur.total == prev_.total) return false;

    cpu_extras ex;
    ex.have_load = getloadavg(ex.load, 3) == 3;
    ex.core_count = core_count();
    ex.have_uptime = true;
    ex.uptime_s = clock_boot_s();
    return cpu_fill_report(msg, prev_, cur, ex, clock_now());
}
