// From the agent's reports to Prometheus series: which metric families there
// are, which report each one's lines come from, and how a report's pairs
// become samples. Pure functions over a decoded record; any thread; they
// allocate only the report they fill.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/kv_msg.h"

// The kinds of report an agent keeps one of each: a new one replaces the last.
enum prom_source : uint8_t {
    PROM_HEARTBEAT,
    PROM_OS_INFO,
    PROM_CPU,
    PROM_MEMORY,
    PROM_DISK,
    PROM_NETWORK,
    PROM_PING,
    PROM_CHECKS,
    PROM_SOURCES
};

// The metric families, in the order of the exposition.
enum prom_family_id : uint16_t {
    PROM_F_AGENT_UP,
    PROM_F_AGENT_HEARTBEAT,
    PROM_F_AGENT_ACKS,
    PROM_F_AGENT_RTT,
    PROM_F_AGENT_INFO,
    PROM_F_CPU_USAGE,
    PROM_F_CPU_USER,
    PROM_F_CPU_SYSTEM,
    PROM_F_CPU_IDLE,
    PROM_F_CPU_IOWAIT,
    PROM_F_LOAD1,
    PROM_F_LOAD5,
    PROM_F_LOAD15,
    PROM_F_CPU_CORES,
    PROM_F_UPTIME,
    PROM_F_MEM_TOTAL,
    PROM_F_MEM_USED,
    PROM_F_MEM_AVAILABLE,
    PROM_F_MEM_FREE,
    PROM_F_MEM_PERCENT,
    PROM_F_MEM_BUFFERS,
    PROM_F_MEM_CACHED,
    PROM_F_MEM_ACTIVE,
    PROM_F_MEM_INACTIVE,
    PROM_F_SWAP_TOTAL,
    PROM_F_SWAP_USED,
    PROM_F_SWAP_FREE,
    PROM_F_SWAP_PERCENT,
    PROM_F_DISK_TOTAL,
    PROM_F_DISK_USED,
    PROM_F_DISK_FREE,
    PROM_F_DISK_PERCENT,
    PROM_F_NET_RECEIVED,
    PROM_F_NET_SENT,
    PROM_F_PING_MIN,
    PROM_F_PING_AVG,
    PROM_F_PING_MAX,
    PROM_F_PING_LOSS,
    PROM_F_CHECK_STATUS,
    PROM_F_CHECK_PERFDATA,
    PROM_FAMILIES
};

struct prom_family {
    prom_family_id id;
    const char* name;
    const char* type;
    // The report its lines come from. The up and last-heartbeat families are
    // made at each scrape from what the store knows of the agent, not kept.
    prom_source source;
    bool kept;
    const char* help;
};

// Indexed by prom_family_id.
extern const std::array<prom_family, PROM_FAMILIES> k_prom_families;

// The series of one report: each sample's text is what follows the agent
// label on its line ("," and further labels, or nothing; then "} " and the
// value).
struct prom_report {
    struct sample {
        uint16_t family;
        uint32_t off;  // into text
        uint32_t len;
    };
    std::string text;
    std::vector<sample> samples;  // sorted by family, in report order within one
    size_t bytes = 0;             // their lines' share of the exposition

    std::string_view sample_text(const sample& s) const {
        return std::string_view(text).substr(s.off, s.len);
    }
};

// The kind of report that a PLG record's "plugin" names; PROM_SOURCES for a
// plugin that gives no series (or none at all).
prom_source prom_plugin_source(const char* plugin);

// Replaces r's series with those of msg, a report of kind s (for
// PROM_HEARTBEAT, a heartbeat that carries "interval"). Samples are in
// report order; a value that is no number and a repeat of the same labels
// are left out. r.bytes is left for the store to count.
void prom_map(prom_source s, const kv_msg& msg, prom_report& r);

// The output line of each check of a check runner's report, for the pages.
struct prom_check_output {
    std::string check;
    std::string output;
};
void prom_check_outputs(const kv_msg& msg, std::vector<prom_check_output>& out);
