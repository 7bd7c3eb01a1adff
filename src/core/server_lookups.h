// Servers that move are followed: each host argument given by name is
// looked up again every "resolve_interval" seconds, and at once when one of
// its connections has heard no ACK for three heartbeat intervals after
// having heard one. A lookup runs on a short-lived thread of its own
// (address_lookup.h), never on the server loop; an answer that has not come
// within 5 s counts as failed, and the host is not looked up again until
// that thread has ended. A changed answer goes to the connection table
// (conns_update); a failed one keeps the addresses in use, with WARN
// "cannot resolve NAME again: REASON; its addresses stay" once until a
// lookup works again. Numeric hosts are never looked up; with
// "resolve_interval" 0 or less, no host is.
//
// Contract:
// - Threads: the main thread alone makes it and calls its operations.
// - Blocking and wakeups: nothing here waits. Lookups start in advance(),
//   that is on a pass the loop makes anyway (a heartbeat, a datagram): an
//   idle agent wakes only when a lookup ends, and at a lookup's deadline
//   while one hangs.
// - Lifetime: the slots and the descriptor that the threads write are
//   process-wide, so a thread that outlives the loop (a hung lookup at a
//   stop) harms nobody and holds up no exit.
#pragma once

#include <cstdint>
#include <span>

#include "config/config.h"
#include "protocol/conn.h"

class server_lookups {
  public:
    static constexpr int64_t k_deadline_ms = 5000;

    // hosts: the host arguments in the order conns_open took them (the index
    // is conn.host), at most CONN_MAX.
    server_lookups(std::span<const char* const> hosts, const config& cfg, int64_t now_ms);

    // A connection of host went quiet: its host is looked up at the next
    // advance().
    void quiet(int32_t host, int64_t now_ms);
    // Takes the lookups that ended, gives up on those past their deadline,
    // applies the answers and starts the lookups that are due.
    void advance(int64_t now_ms);
    // The descriptor that wakes when a lookup ends; -1 while none was started.
    int fd() const;
    // When advance() must look again without being woken (a deadline), in
    // monotonic ms; -1: not before the descriptor wakes.
    int64_t next_ms() const;

  private:
    struct host_state {
        const char* name = nullptr;
        bool named = false;     // false: numeric, or nothing is looked up again
        bool busy = false;      // its thread runs or is not yet collected
        bool given_up = false;  // past its deadline; its answer is dropped
        bool failing = false;   // the WARN was said; the next success ends it
        int64_t started_ms = 0;
        int64_t due_ms = 0;
    };
    void start(int32_t host, int64_t now_ms);
    void collect(int32_t host);
    void fail(int32_t host, const char* why);

    host_state hosts_[CONN_MAX];
    int32_t count_ = 0;
    int64_t interval_ms_;
    int fd_ = -1;
};
