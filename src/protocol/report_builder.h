// Builds one outgoing message so that it always arrives whole. A receiver
// keeps the "ID" pair and 63 more of a packet, and conn_send appends "name",
// "id" and "time" last (and "mac" behind them when the agent signs): a
// message that filled the record would reach the server without saying whose
// it is. The builder keeps room for those and for the pairs that the caller adds at the end
// ("_timestamp"), and takes the rest in whole units: once a unit does not fit, every later one is
// refused too, so what is sent is always the start of the full message, in order, without a gap and
// without part of a unit.
//
// A builder belongs to the thread that builds the message; it allocates
// nothing and takes no lock.
#pragma once

#include "protocol/kv_msg.h"

// The pairs that conn_send appends.
constexpr int KV_TRAILER_PAIRS = 3;
// ... and those that the packet ends with: one more, "mac", when the agent
// signs what it sends.
int kv_trailer_pairs();
// The pairs of one packet that a receiver keeps besides "ID".
constexpr int KV_WIRE_PAIRS = KV_MAX_PAIRS - 1;

// A kind of unit as the log names it: "host" / "hosts".
struct report_unit_name {
    const char* one;
    const char* many;
};

class report_builder {
  public:
    static constexpr int k_kinds = 2;

    // Empties msg. tail_pairs stay free for the pairs added after the units.
    explicit report_builder(kv_msg& msg, int tail_pairs = 0);
    report_builder(const report_builder&) = delete;
    report_builder& operator=(const report_builder&) = delete;

    // Claims room for a unit of n pairs, which the caller then adds to msg().
    // False when it does not fit, or an earlier unit did not: the unit is
    // counted as left out under kind (0 or 1).
    bool fits(int n, int kind = 0);
    kv_msg& msg() { return msg_; }
    // Pairs that a next unit may still take.
    int room() const { return room_; }
    bool full() const { return full_; }
    int left_out(int kind) const { return left_out_[kind]; }

    // When units were left out: WARN "<plugin>: 4 checks left out, the report
    // is full" (both kinds when both lost units), logged only while *warned
    // is false, which it then sets: the caller keeps one flag per report for
    // the process, so the line comes once per start and not every pass.
    void warn_full(const char* plugin, const report_unit_name (&names)[k_kinds],
                   bool* warned) const;

    // How many units of per_unit pairs fit behind fixed pairs when tail_pairs
    // follow them: what a configuration can expect before any report is built.
    static int units_that_fit(int fixed, int per_unit, int tail_pairs);

  private:
    kv_msg& msg_;
    int room_;
    bool full_ = false;
    int left_out_[k_kinds] = {0, 0};
};
