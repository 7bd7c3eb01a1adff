// What zeb-listen serves to Prometheus: the latest values of every agent,
// taken from its packets as they arrive (prom_map.h makes the series), and
// the exposition built from them on each scrape (prom_text.h's rules). An agent is known by the
// "name" pair of its packets as its label shows it (names that differ only in
// bytes that are not UTF-8 are one agent); a packet without one (a record so
// full that conn_send's pairs were dropped) belongs to the agent last seen at
// its source address and port.
//
// Nothing a datagram holds can break the exposition: label values are
// escaped and made valid UTF-8, a value that is no number is left out, and
// the same series never appears twice. Memory is bounded by prom_limits;
// what does not fit is left out, counted in zeb_listen_* series and noted
// once through the log function.
//
// Main thread only: the receiver is single-threaded, so ingest and render
// never overlap and nothing is locked. Times are passed in, so that tests
// can run the expiry rules on a fake clock. Both operations allocate.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <string>
#include <utility>

#include "platform/clock.h"
#include "prom_history.h"
#include "prom_map.h"
#include "protocol/kv_msg.h"

struct prom_time {
    double mono;  // monotonic seconds: silence and expiry
    double wall;  // seconds since the epoch: the last-heartbeat timestamp
};

// The real clocks, for everything but tests.
inline prom_time prom_now() {
    return {clock_mono_s(), clock_now()};
}

struct prom_limits {
    size_t max_agents = 4096;
    // Above what the agent can send in one report of each kind (a disk table
    // of 4094 characters holds about 350 series).
    size_t max_series_per_agent = 1024;
    // Counted in exposition bytes, which repeat the agent label on every
    // line, so that the scrape's size is bounded as well as what is kept.
    size_t max_agent_bytes = 256 * 1024;
    // About four times what 4096 agents of a typical machine take (bench/).
    size_t max_total_bytes = 64 * 1024 * 1024;
};

// Silence, counted in the heartbeat intervals an agent announced: after
// k_prom_down_intervals it is shown down, after k_prom_expire_intervals it
// keeps only zeb_agent_up and its heartbeat timestamp.
constexpr int k_prom_down_intervals = 3;
constexpr int k_prom_expire_intervals = 10;
// The longest heartbeat interval believed, in seconds: an agent that claims
// more goes stale as if it had said this.
constexpr int k_prom_longest_interval = 3600;

struct prom_agent {
    std::string label;   // the name, escaped as a label value
    std::string source;  // address and port of its latest packet with a name
    int port = 0;
    double heard = 0;      // monotonic time of its latest packet
    double interval = 10;  // heartbeat interval it announced, 1 s to k_prom_longest_interval
    bool stopped = false;  // its latest packet was a shutdown notice
    bool expired = false;  // silent for ten intervals: only up and the timestamp stay
    bool has_heartbeat = false;
    double heartbeat_wall = 0;
    double heartbeat_mono = 0;
    bool limit_noted = false;
    std::array<prom_report, PROM_SOURCES> reports;
    std::vector<prom_ring> rings;  // of the series prom_ring_family picks
    size_t ring_bytes = 0;         // over its rings
    // Of its latest check report, each cut to k_prom_output_bytes.
    std::vector<prom_check_output> outputs;
    size_t output_bytes = 0;
    size_t series = 0;  // over its reports
    // Over its reports, plus its up and timestamp lines, its rings and outputs.
    size_t bytes = 0;
    std::list<prom_agent*>::iterator heard_pos;  // in prom_store's by_heard_
};

// A check's output line as the pages show it: its start.
constexpr size_t k_prom_output_bytes = 240;

// What zeb_agent_up shows for a at now.
bool prom_agent_up(const prom_agent& a, prom_time now);

class prom_store {
  public:
    using log_fn = std::function<void(const std::string&)>;
    explicit prom_store(prom_limits limits = {}, log_fn log = {});

    // Every datagram that arrives, decoded or not.
    void count_datagram(bool decoded);
    // More reasons of zeb_listen_ignored_packets_total ("unsigned", ...),
    // shown from the moment they are declared, 0 until counted.
    void declare_ignored(const std::string& reason);
    void count_ignored(const std::string& reason);
    // A record as packet_decode fills it ("ID" first), from source:port.
    // Types other than "HTB" and "PLG" are ignored.
    void ingest(const kv_msg& msg, const std::string& source, int port, prom_time now);
    // Appends the whole exposition. Applies the expiry rules first: an agent
    // is down after k_prom_down_intervals of silence (or at once after its
    // shutdown notice) and loses all but zeb_agent_up and its heartbeat
    // timestamp after k_prom_expire_intervals.
    void render(std::string& out, prom_time now);
    // Applies the expiry rules alone, for views other than the exposition.
    void expire_silent(prom_time now) { expire(now); }

    // The read side, for views other than the exposition: every agent kept,
    // by label, with its latest report of each kind. Valid until the next
    // ingest or render.
    const std::map<std::string, prom_agent>& agents() const { return agents_; }
    size_t agent_count() const { return agents_.size(); }
    size_t total_bytes() const { return total_bytes_; }

  private:
    prom_agent* find_agent(const kv_msg& msg, const std::string& source, int port);
    prom_agent* add_agent(const char* name);
    void move_agent(prom_agent& a, const std::string& source, int port);
    void forget_source(const prom_agent& a);
    void store(prom_agent& a, prom_source s, prom_report& r);
    void drop_reports(prom_agent& a);
    void keep_rings(prom_agent& a, prom_source s, double now);
    void keep_outputs(prom_agent& a, const kv_msg& msg);
    void expire(prom_time now);
    void note(bool& noted, const std::string& text);
    std::string total_note() const;

    prom_limits limits_;
    log_fn log_;
    std::map<std::string, prom_agent> agents_;  // by label: a stable order
    std::list<prom_agent*> by_heard_;           // heard from longest ago first
    // The agent whose latest packet with a name came from that address and
    // port: where a packet without one belongs.
    std::map<std::pair<std::string, int>, prom_agent*> by_source_;
    size_t total_bytes_ = 0;
    size_t ring_bytes_ = 0;  // the rings' share of total_bytes_
    uint64_t datagrams_ = 0;
    uint64_t undecodable_ = 0;
    uint64_t ignored_full_ = 0;      // packets of agents that found no room
    uint64_t ignored_nameless_ = 0;  // packets without a name from an unknown source
    uint64_t evicted_ = 0;           // agents that made room for a new one
    uint64_t dropped_series_ = 0;
    std::vector<std::pair<std::string, uint64_t>> ignored_more_;
    bool table_noted_ = false;
    bool total_noted_ = false;
};
