// The ping command path: the system's ping, one per host, and the pure
// reading of its summary lines. The parsing functions may be called from
// any thread; ping_commands runs on the monitor thread only, through its
// set of children, and never blocks.
#pragma once

#include <cstddef>
#include <string_view>

#include "config/config.h"
#include "monitors/monitor_job.h"
#include "monitors/ping/ping_report.h"
#include "platform/child_set.h"
#include "protocol/kv_msg.h"

// Reads the loss and the three times from ping's standard output.
ping_figures ping_parse(std::string_view text);

// Reads one line of ping's output into f: the loss from a "% packet loss"
// line, the times from a "min/avg/max" line.
void ping_parse_line(const char* line, ping_figures& f);

// One "ping -c N -W T -- host" per host, all started together through the
// set (no shell, standard error discarded, so a host text is never read as
// shell syntax). Each is killed with its group after ping_pass_bound_s, so
// a pass ends then whatever the hosts do; a host whose ping was killed is
// reported as unreachable, one whose ping could not start has no pairs. The
// report keeps host order.
//
// The first run also tries the command once on 127.0.0.1: a ping that
// cannot start, or that ends before it prints a line (it could not open
// its socket), cannot measure anything; then no_way() says why, and no run
// of this object reports.
class ping_commands : public monitor_job {
  public:
    bool begin(child_set& set, const config& cfg) override;
    bool advance(child_set& set, const config& cfg) override;
    bool report(kv_msg& msg, const config& cfg) override;
    void stop(child_set& set) override;
    // Why the command cannot measure (for the log), or nullptr.
    const char* no_way() const { return no_way_[0] != '\0' ? no_way_ : nullptr; }

  private:
    struct host_run : child_line_sink {
        ping_figures* figures = nullptr;
        int id = -1;
        void line(const char* piece, size_t) override { ping_parse_line(piece, *figures); }
    };
    struct probe_run : child_line_sink {
        bool printed = false;
        int id = -1;
        void line(const char*, size_t) override { printed = true; }
    };
    void start_probe(child_set& set);
    void start_hosts(child_set& set, const config& cfg);

    host_run hosts_[CFG_MAX_PING_HOSTS];
    ping_figures figures_[CFG_MAX_PING_HOSTS];
    probe_run probe_;
    int count_ = 0;
    bool probed_ = false;
    bool stopped_ = false;
    char no_way_[128] = "";
};
