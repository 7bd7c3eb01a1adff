// Echo requests sent by the agent itself, to every host of a ping pass at
// once, over ICMP datagram sockets (where net.ipv4.ping_group_range admits
// the agent's group) or raw sockets (with CAP_NET_RAW), IPv4 and IPv6. The
// figures are those the ping command prints: "count" echoes one second
// apart, replies awaited until "timeout" seconds after the last one, the
// loss as a percentage, the times in whole microseconds.
//
// The packet and figure functions are pure and may be called from any
// thread. icmp_probe, icmp_resolve and icmp_pass are for the monitor thread
// only: they block (icmp_pass for about count - 1 + timeout seconds, less
// when every reply is in), honour the stop event, and allocate only the
// pass's own table.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>

#include "config/config.h"
#include "monitors/ping.h"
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

// The Internet checksum of n bytes.
uint16_t icmp_checksum(const uint8_t* p, size_t n);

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
bool icmp_parse_reply(const uint8_t* p, size_t n, bool v6, bool ip_header, icmp_echo_reply& out);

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

// Resolves hosts[0..n) (n at most CFG_MAX_PING_HOSTS): numeric addresses
// at once, names side by side, the first address that getaddrinfo gives.
// Waits at most wait_ms for the names, or until stop. A name not resolved
// by then stays unresolved for this pass; its lookup goes on, and the same
// host is not looked up again while it does.
void icmp_resolve(const char (*hosts)[256], int n, int wait_ms, const stop_event* stop,
                  icmp_target* out);

// Sends count echoes one second apart to every resolved target, waits
// until every reply is in or timeout_s seconds after the last round, and
// fills figures[0..n). False when stopped (figures are then incomplete).
bool icmp_pass(icmp_mode mode, const icmp_target* targets, int n, int count, int timeout_s,
               const stop_event* stop, ping_figures* figures);

// --- the ping report ---

// How long a pass waits for names before its echoes go out.
constexpr int ICMP_RESOLVE_WAIT_MS = 2000;

// One whole ping pass in the agent (mode datagram or raw): every host of cfg
// resolved and pinged at once, count (at least 1) echoes, timeout (0 or less:
// 5) seconds; then the report as the command path builds it: "plugin", four
// pairs per host in configuration order, "_timestamp". False when there are
// no hosts or the stop came. Lasts at most ICMP_RESOLVE_WAIT_MS + count - 1 +
// timeout seconds.
bool icmp_ping_report(kv_msg& msg, const config& cfg, icmp_mode mode, const stop_event* stop);
