#include "monitors/memory.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "monitors/command_output.h"
#include "monitors/counters.h"
#include "monitors/report_keys.h"
#include "platform/clock.h"
#include "platform/failure_log.h"
#include "platform/line_pieces.h"
#include "platform/text_file.h"

namespace {

constexpr size_t k_name = 64;  // names of up to 63 characters
constexpr char k_arcstats[] = "/proc/spl/kstat/zfs/arcstats";
constexpr int64_t k_arcstats_look_ms = 60 * 1000;

// White space as the C locale has it.
bool is_space(char ch) {
    return ch == ' ' || (ch >= '\t' && ch <= '\r');
}

// The next word of a line, as a "%63s" conversion takes it: leading white
// space skipped, cut to the word's buffer, stored in word with its length in
// len. Returns the position behind the word, or nullptr when the line holds
// none.
const char* read_word(const char* p, char (&word)[k_name], size_t& len) {
    while (is_space(*p)) p++;
    // At most 63 characters are stored, which leaves room for the terminator. The rest of a longer
    // word stays unread, so the returned position is then still inside that word.
    size_t n = 0;
    while (*p != '\0' && !is_space(*p) && n < sizeof word - 1) word[n++] = *p++;
    word[n] = '\0';
    len = n;
    return n > 0 ? p : nullptr;
}

// A signed 64-bit number as "%lld" reads it, leading white space skipped.
bool read_number(const char* p, int64_t& value) {
    char* end;
    // Without digits strtoll stores 0 and leaves end at p, so value counts only when the result is
    // true. A number out of range is clamped to the int64_t limits and still accepted.
    value = strtoll(p, &end, 10);
    return end != p;
}

void set_count(kv_msg& msg, const char* key, int64_t v) {
    char buf[32];
    snprintf(buf, sizeof buf, "%llu", static_cast<unsigned long long>(v));
    kv_set(msg, key, buf);
}

// The caller must rule out a whole of 0. Multiplying as double keeps part * 100 from overflowing
// int64_t; 3 of 8 gives "37.5".
void set_percent(kv_msg& msg, const char* key, int64_t part, int64_t whole) {
    char buf[32];
    snprintf(buf, sizeof buf, "%.1f",
             static_cast<double>(part) * 100.0 / static_cast<double>(whole));
    kv_set(msg, key, buf);
}

}  // namespace

void memory_parse_meminfo(std::string_view text, meminfo& out) {
    static constexpr struct {
        std::string_view name;
        int64_t meminfo::*field;
    } k_fields[] = {
        {"MemTotal", &meminfo::mem_total},
        {"MemFree", &meminfo::mem_free},
        {"MemAvailable", &meminfo::mem_available},
        {"Buffers", &meminfo::buffers},
        {"Cached", &meminfo::cached},
        {"Active", &meminfo::active},
        {"Inactive", &meminfo::inactive},
        {"SwapTotal", &meminfo::swap_total},
        {"SwapFree", &meminfo::swap_free},
    };
    // Clears what an earlier call left, so a missing line reads as 0.
    out = meminfo{};
    line_reader lines(text);
    char line[LINE_SIZE_SHORT];
    char name[k_name];
    int64_t value;
    while (lines.next(line)) {
        size_t n;
        const char* p = read_word(line, name, n);
        if (p == nullptr) continue;
        // A word found has at least one character, so n - 1 is a valid index. "MemTotal:" shrinks
        // from 9 characters to 8.
        if (name[n - 1] == ':') n--;
        std::string_view word(name, n);
        // Most lines name nothing of interest: their number is never needed.
        for (const auto& f : k_fields) {
            // The whole word must match: "SwapCached" is not taken for "Cached", nor
            // "Active(anon)" for "Active".
            if (word == f.name) {
                if (read_number(p, value)) out.*f.field = value;
                break;
            }
        }
    }
}

bool memory_parse_arcstats(std::string_view text, int64_t& size_bytes) {
    line_reader lines(text);
    char line[LINE_SIZE_SHORT];
    char name[k_name];
    while (lines.next(line)) {
        // A row is a name, an integer type and a 64-bit value; the header
        // lines in front of the rows are not.
        size_t n;
        const char* p = read_word(line, name, n);
        if (p == nullptr) continue;
        char* end;
        (void)strtol(p, &end, 10);
        // No integer in the second column means this is not a data row.
        if (end == p) continue;
        int64_t value;
        if (!read_number(end, value)) continue;
        if (strcmp(name, "size") == 0) {
            size_bytes = value;
            // The first "size" row wins; without one, size_bytes keeps the caller's value.
            return true;
        }
    }
    return false;
}

bool memory_compute(const meminfo& mi, int64_t zfs_bytes, mem_figures& out) {
    if (mi.mem_total == 0) return false;
    // A MemAvailable of 0, as when the line is missing, falls back to MemFree.
    int64_t avail = mi.mem_available != 0 ? mi.mem_available : mi.mem_free;
    // The ZFS size is in bytes, the other figures in KiB. With 3000 KiB available and 2048000
    // bytes of ZFS, 2000 KiB are added, giving 5000; of a total of 8000, 3000 are then used.
    avail = counter_add(avail, zfs_bytes / 1024);
    // Must come before used is worked out, or the subtraction could go below zero.
    if (avail > mi.mem_total) avail = mi.mem_total;
    out.total = kib_to_bytes(mi.mem_total);
    out.used = kib_to_bytes(counter_sub(mi.mem_total, avail));
    out.available = kib_to_bytes(avail);
    out.free = kib_to_bytes(mi.mem_free);
    out.active = kib_to_bytes(mi.active);
    out.inactive = kib_to_bytes(mi.inactive);
    out.cached = kib_to_bytes(mi.cached);
    out.buffers = kib_to_bytes(mi.buffers);
    out.swap_total = kib_to_bytes(mi.swap_total);
    out.swap_used = kib_to_bytes(counter_sub(mi.swap_total, mi.swap_free));
    return true;
}

void memory_fill_report(kv_msg& msg, const mem_figures& f, double ts) {
    msg.count = 0;
    kv_set(msg, "plugin", k_plugin_memory);
    set_count(msg, "memory_total", f.total);
    set_count(msg, "memory_used", f.used);
    set_count(msg, "memory_available", f.available);
    set_count(msg, "memory_free", f.free);
    set_percent(msg, "memory_percent", f.used, f.total);
    if (f.buffers != 0) set_count(msg, "memory_buffers", f.buffers);
    if (f.cached != 0) set_count(msg, "memory_cached", f.cached);
    if (f.active != 0) set_count(msg, "memory_active", f.active);
    if (f.inactive != 0) set_count(msg, "memory_inactive", f.inactive);
    if (f.swap_total > 0) {
        set_count(msg, "swap_total", f.swap_total);
        set_count(msg, "swap_used", f.swap_used);
        set_count(msg, "swap_free", counter_sub(f.swap_total, f.swap_used));
        set_percent(msg, "swap_percent", f.swap_used, f.swap_total);
    }
    kv_set_dbl(msg, "_timestamp", ts);
}

void mem_send(kv_msg& msg, const mem_figures& f) {
    memory_fill_report(msg, f, clock_now());
}

bool plugin_memory_monitor::begin(child_set&, const config&) {
    // The monitor thread's buffer: neither file may sit on its small stack.
    std::span<char> buf = monitor_output_buffer();
    if (buf.empty()) return false;
    static failure_log meminfo_failure;
    static failure_log arcstats_failure;
    std::optional<std::string_view> text =
        text_file_read("/proc/meminfo", buf.first(8192), meminfo_failure);
    if (!text) return false;
    meminfo mi;
    memory_parse_meminfo(*text, mi);
    if (mi.mem_total == 0) return false;

    int64_t zfs = 0;
    int64_t now = clock_mono_ms();
    if (now >= arcstats_look_ms_) {
        text = text_file_read(k_arcstats, buf.first(16384), arcstats_failure, true);
        if (text && !memory_parse_arcstats(*text, zfs)) zfs = 0;
        // Most machines have no ZFS: a missing file is not opened on every run.
        if (!text) arcstats_look_ms_ = now + k_arcstats_look_ms;
    }
    return memory_compute(mi, zfs, figures_);
}

bool plugin_memory_monitor::advance(child_set&, const config&) {
    return true;
}

bool plugin_memory_monitor::report(kv_msg& msg, const config&) {
    mem_send(msg, figures_);
    return true;
}
