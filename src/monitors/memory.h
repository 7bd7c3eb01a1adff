// The memory monitor's parts: the figures of /proc/meminfo and of the ZFS
// statistics file, the byte counts worked out from them, the report, and the
// job that the monitor thread runs. The parsers are pure;
// plugin_memory_monitor reads the real files. Monitor thread only (or zeb
// -T's, in its place); no figure is kept between runs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "monitors/monitor_job.h"
#include "protocol/kv_msg.h"

// Kibibytes as /proc/meminfo gives them; 0 when a line is missing.
struct meminfo {
    int64_t mem_total;
    int64_t mem_free;
    int64_t mem_available;
    int64_t buffers;
    int64_t cached;
    int64_t active;
    int64_t inactive;
    int64_t swap_total;
    int64_t swap_free;
};

// The report's byte counts, in the order mem_send takes them.
struct mem_figures {
    int64_t total;
    int64_t used;
    int64_t available;
    int64_t free;
    int64_t active;
    int64_t inactive;
    int64_t cached;
    int64_t buffers;
    int64_t swap_total;
    int64_t swap_used;
};

// The nine figures of a /proc/meminfo text; the later of two lines wins.
void memory_parse_meminfo(std::string_view text, meminfo& out);

// The value in bytes of the row named "size" of an arcstats text; lines
// without the row shape (the header lines among them) are skipped. False
// when there is no such row.
bool memory_parse_arcstats(std::string_view text, int64_t& size_bytes);

// The byte counts, with zfs_bytes (0 without ZFS) counted as available and
// the available memory capped at the total. False when MemTotal is 0.
bool memory_compute(const meminfo& mi, int64_t zfs_bytes, mem_figures& out);

// The report with timestamp ts.
void memory_fill_report(kv_msg& msg, const mem_figures& f, double ts);

// The report of f, stamped now: what the monitor thread sends.
void mem_send(kv_msg& msg, const mem_figures& f);

// The memory monitor's run, over as soon as it has begun: it reads and works
// out the figures in begin() (false when there is no memory total) and builds
// the report from them. The ZFS statistics file, where it is missing, is
// looked for again only once a minute.
class plugin_memory_monitor : public monitor_job {
  public:
    bool begin(child_set& set, const config& cfg) override;
    bool advance(child_set& set, const config& cfg) override;
    bool report(kv_msg& msg, const config& cfg) override;

  private:
    mem_figures figures_{};
    int64_t arcstats_look_ms_ = 0;  // monotonic: when a missing file is looked for again
};
