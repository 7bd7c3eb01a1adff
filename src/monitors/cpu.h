// The CPU monitor's parts: the counters of /proc/stat, the number of online
// processors (sysfs, or the "processor" count of /proc/cpuinfo), the uptime,
// the report built from two samples, and the job that the monitor thread
// runs. The parsers are pure; read_cpu_sample reads the real file. The job
// and the previous sample belong to the monitor thread (or zeb -T's, which
// runs in its place): only it (and tests) may touch them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "monitors/monitor_job.h"
#include "protocol/kv_msg.h"

// Aggregate CPU time counters in clock ticks.
struct cpu_sample {
    int64_t user;    // user + nice
    int64_t system;  // system + irq + softirq
    int64_t idle;
    int64_t iowait;  // 0 when the line has only four numbers
    int64_t total;   // the first seven columns
};

// Owned by plugin_cpu_monitor: the sample its next report measures from.
extern cpu_sample g_cpu_prev;
extern bool g_cpu_have_prev;

// What the report carries besides the busy shares.
struct cpu_extras {
    bool have_load = false;  // getloadavg gave all three
    double load[3] = {0, 0, 0};
    long long core_count = 0;  // 0: unknown, left out
    bool have_uptime = false;
    long long uptime_s = 0;
};

// The first "cpu " line of a /proc/stat text: false when there is none or it
// has fewer than four numbers.
bool cpu_parse_stat(std::string_view text, cpu_sample& out);

// Reads /proc/stat; false when it cannot be opened or parsed.
bool read_cpu_sample(cpu_sample& out);

// Counts the 255-byte pieces of /proc/cpuinfo that begin with "processor".
// Fed the text in chunks of any size.
class cpuinfo_counter {
  public:
    void feed(std::string_view chunk);
    long long count() const { return count_; }

  private:
    long long count_ = 0;
    size_t col_ = 0;   // bytes of the current line seen so far
    int matched_ = 0;  // bytes of "processor" matched in this piece; -1: no match
};

// The number of processors in a NUL-terminated list such as
// /sys/devices/system/cpu/online holds ("0-3,5,7-8\n" gives 7); false when
// the text is not such a list.
bool cpu_parse_online(const char* text, long long& out);

// The number of online processors: from /sys/devices/system/cpu/online,
// which is one short line, and only where sysfs cannot give it from
// /proc/cpuinfo, which holds about a kilobyte per processor and on some
// machines wakes every processor to read its clock. 0 when neither tells.
long long cpu_core_count();

// The report of prev -> cur with timestamp ts: false (and msg untouched)
// when the total did not move.
bool cpu_fill_report(kv_msg& msg, const cpu_sample& prev, const cpu_sample& cur,
                     const cpu_extras& ex, double ts);

// Takes the sample that the first run measures from, when there is none yet
// (the monitor thread at its start, a second before its first pass, as it
// takes the network baseline): the first run then reports that second
// without a gap of its own.
void cpu_baseline();

// The CPU monitor's run. With a previous sample it is over at once; without
// one it samples, waits one second (on the driver's wait, so the stop ends
// it), then reports that second. The core count is read at the first run and
// again only when the online list's modification time changes or a minute
// has gone by since it was read, so a hot-plug shows within a minute.
class plugin_cpu_monitor : public monitor_job {
  public:
    bool begin(child_set& set, const config& cfg) override;
    bool advance(child_set& set, const config& cfg) override;
    int watch(std::span<pollfd> fds, int& timeout_ms) override;
    bool report(kv_msg& msg, const config& cfg) override;

  private:
    long long core_count();

    cpu_sample prev_{};
    int64_t ready_ms_ = 0;  // monotonic: when the first run's second sample is due
    long long cores_ = 0;
    int64_t cores_read_ms_ = -1;  // monotonic; -1: never read
    int64_t online_mtime_ns_ = -1;
};
