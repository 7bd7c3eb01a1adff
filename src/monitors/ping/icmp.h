// Echo requests sent by the agent itself, to every host of a ping pass at
// once, over ICMP datagram sockets (where net.ipv4.ping_group_range admits
// the agent's group) or raw sockets (with CAP_NET_RAW), IPv4 and IPv6. The
// figures are those the ping command prints: "count" echoes one second
// apart, replies awaited until "timeout" seconds after the last one, the
// loss as a percentage, the times in whole microseconds.
//
// The packet and figure functions are pure and may be called from any
// thread. The rest is for the monitor thread only. icmp_lookups,
// icmp_echoes and icmp_ping never block: the thread's schedule waits on
// their sockets and times. icmp_resolve, icmp_pass and icmp_ping_report are
// their blocking forms for tests and benchmarks; they honour a stop event.
// A pass allocates only its table of echoes, about 1 KB a host, kept for
// the next pass.
#pragma once

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "config/config.h"
#include "monitors/monitors.h"
#include "monitors/ping/ping.h"
#include "platform/stop_event.h"
#include "protocol/kv_msg.h"

enum class icmp_mode { datagram, raw, command };

// Which kind of socket this process may open, tried in that order; command
// when neither (the ping command then does the work).
icmp_mode icmp_probe();

// The INFO line that names the mode: "ping: ICMP datagram sockets" and so on.
const char* icmp_mode_text(icmp_mode m);

// --- packets ---

constexpr size_t ICMP_HEADER = 8;
constexpr size_t ICMP_PAYLOAD = 56;  // as ping sends: 64 bytes of ICMP in all

// The Internet checksum of bytes.
uint16_t icmp_checksum(std::span<const uint8_t> bytes);

// Writes an echo request of ICMP_HEADER + ICMP_PAYLOAD bytes into out: type
// 8 (IPv4, checksum filled in) or 128 (IPv6, whose checksum the kernel
// fills in over the pseudo header).
void icmp_build_echo(uint8_t (&out)[ICMP_HEADER + ICMP_PAYLOAD], bool v6, uint16_t id,
                     uint16_t seq);

struct icmp_echo_reply {
    uint16_t id;
    uint16_t seq;
};

// Reads an echo reply from what a socket handed over: with an IPv4 header
// in front on a raw IPv4 socket (ip_header), the ICMP message alone
// otherwise. False for anything else: other types (requests, errors such as
// destination unreachable), a short or cut packet.
bool icmp_parse_reply(std::span<const uint8_t> packet, bool v6, bool ip_header,
                      icmp_echo_reply& out);

// --- figures ---

struct icmp_tally {
    int sent = 0;      // echoes due to the host (a failed send counts as lost)
    int received = 0;  // first replies to them
    int64_t min_us = 0;
    int64_t max_us = 0;
    int64_t sum_us = 0;
};

// Adds the round trip of one reply.
void icmp_tally_add(icmp_tally& t, int64_t rtt_us);

// The figures ping's summary gives: the loss as "%g" prints it, min, avg
// (the sum divided in whole microseconds) and max in milliseconds; nothing
// received: ping_no_reply().
ping_figures icmp_figures(const icmp_tally& t);

// --- a pass ---

struct icmp_target {
    bool resolved = false;
    sockaddr_storage addr = {};  // AF_INET or AF_INET6
};

// The lookups of one pass: numeric addresses at once, names side by side
// (getaddrinfo on a short-lived thread each), the first address that
// getaddrinfo gives. A name not
// resolved within wait_ms stays unresolved for this pass; its lookup goes
// on, and the same host is not looked up again while it does.
class icmp_lookups {
  public:
    // Hosts past the first CFG_MAX_PING_HOSTS are not looked up.
    void start(std::span<const char[256]> hosts, int wait_ms);
    // Takes the lookups that have ended; true once all are in or the wait is
    // over (the targets are then final).
    bool advance();
    // The descriptor that wakes when a lookup ends (in fd) and, in
    // timeout_ms, how long until the wait is over. Returns 0 or 1: whether fd
    // was filled in.
    int watch(pollfd& fd, int& timeout_ms) const;
    // One target for each host, in order.
    std::span<const icmp_target> targets() const {
        return std::span<const icmp_target>(targets_, static_cast<size_t>(n_));
    }

  private:
    icmp_target targets_[CFG_MAX_PING_HOSTS];
    int n_ = 0;
    int64_t deadline_ns_ = 0;
    bool over_ = true;
};

// The echoes of one pass: count rounds one second apart to every resolved
// target, the first at start(), then replies awaited until all are in or
// timeout_s seconds after the last round. Replies count only when they come
// from the host's address with the socket's identifier and a sequence number
// sent to that host and not yet answered.
class icmp_echoes {
  public:
    icmp_echoes();
    ~icmp_echoes();
    icmp_echoes(const icmp_echoes&) = delete;
    icmp_echoes& operator=(const icmp_echoes&) = delete;

    // Opens the sockets the targets need and sends the first round. Targets
    // past the first CFG_MAX_PING_HOSTS are left out.
    void start(icmp_mode mode, std::span<const icmp_target> targets, int count, int timeout_s);
    // Sends the rounds that are due and reads what has come; true once the
    // pass is over.
    bool advance();
    // The sockets to wait on (one for each address family) and, in
    // timeout_ms, how long until the next round or the end. Returns the count
    // filled in.
    int watch(std::span<pollfd, 2> fds, int& timeout_ms) const;
    ping_figures figures(int i) const;

  private:
    struct state;
    std::unique_ptr<state> s_;
};

// Resolves hosts into out (one target for each, as far as out holds them),
// blocking up to wait_ms or until stop.
void icmp_resolve(std::span<const char[256]> hosts, int wait_ms, const stop_event* stop,
                  std::span<icmp_target> out);

// One whole pass, blocking: the figures of each target into figures, as far
// as it holds them. False when stopped.
bool icmp_pass(icmp_mode mode, std::span<const icmp_target> targets, int count, int timeout_s,
               const stop_event* stop, std::span<ping_figures> figures);

// --- the ping monitor's run ---

// How long a pass waits for names before its echoes go out.
constexpr int ICMP_RESOLVE_WAIT_MS = 2000;

// A ping run in the agent (mode datagram or raw), for the monitor thread's
// schedule: the names, then the echoes of every host at once, count and
// timeout as ping_count and ping_timeout give them; then ping_report. Lasts
// at most ICMP_RESOLVE_WAIT_MS + count - 1 + timeout seconds. Uses no child.
class icmp_ping : public monitor_job {
  public:
    explicit icmp_ping(icmp_mode mode) : mode_(mode) {}
    bool begin(child_set& set, const config& cfg) override;
    bool advance(child_set& set, const config& cfg) override;
    int watch(std::span<pollfd> fds, int& timeout_ms) override;
    bool report(kv_msg& msg, const config& cfg) override;

  private:
    icmp_mode mode_;
    bool resolving_ = false;
    int n_ = 0;
    icmp_lookups lookups_;
    icmp_echoes echoes_;
};

// One whole run, blocking (tests, benchmarks): the report of icmp_ping.
// False when there are no hosts or the stop came.
bool icmp_ping_report(kv_msg& msg, const config& cfg, icmp_mode mode, const stop_event* stop);
