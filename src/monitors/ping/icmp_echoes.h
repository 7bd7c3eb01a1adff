// Echo requests sent by the agent itself, to every host of a pass at once,
// over ICMP datagram sockets (where net.ipv4.ping_group_range admits the
// agent's group) or raw sockets (with CAP_NET_RAW), IPv4 and IPv6. The
// figures are those the ping command prints: "count" echoes one second
// apart, the replies to the last one awaited as icmp_linger_ns says, the
// loss as a percentage, the times in whole microseconds.
//
// Monitor thread only. Nothing here blocks: the thread's schedule waits on
// the sockets and times that watch() gives. The first pass allocates the
// table of echoes, about 1 KB a host, kept for the next passes; a pass
// opens at most two sockets and closes them at its end.
#pragma once

#include <poll.h>

#include <memory>
#include <span>

#include "monitors/ping/name_lookup.h"
#include "monitors/ping/ping_report.h"

enum class icmp_mode { datagram, raw, command };

// Which kind of socket this process may open, tried in that order; command
// when neither (the ping command then does the work), with the errno of the
// last refusal in *error.
icmp_mode icmp_probe(int* error = nullptr);

// The INFO line that names the mode: "ping: ICMP datagram sockets" and so on.
const char* icmp_mode_text(icmp_mode m);

// The echoes of one pass: count rounds one second apart to every resolved
// target, the first at start(); the pass is over once every host has all
// its replies or its wait after the last echo has passed, and at the latest
// after bound_s. Replies count only when they come from the host's address
// with the socket's identifier and a sequence number sent to that host and
// not yet answered.
class icmp_echoes {
  public:
    icmp_echoes();
    ~icmp_echoes();
    icmp_echoes(const icmp_echoes&) = delete;
    icmp_echoes& operator=(const icmp_echoes&) = delete;

    // Opens the sockets the targets need and sends the first round. Targets
    // past the first CFG_MAX_PING_HOSTS are left out. mode is datagram or
    // raw.
    void start(icmp_mode mode, std::span<const ping_target> targets, int count, int timeout_s,
               int bound_s);
    // Sends the rounds that are due and reads what has come; true once the
    // pass is over.
    bool advance();
    // The sockets to wait on (one for each address family) and, in
    // timeout_ms, how long until the next round or the end. Returns the count
    // filled in.
    int watch(std::span<pollfd, 2> fds, int& timeout_ms) const;
    // Host i's figures: unmeasured when its address family had no socket,
    // no reply when it was not resolved.
    ping_figures figures(int i) const;
    // Ends the pass now and closes its sockets.
    void stop();

  private:
    struct state;
    std::unique_ptr<state> s_;
};
