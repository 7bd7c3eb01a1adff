// The ICMP echo as bytes and as figures, with no socket in sight: building
// a request, the checksum, reading a reply, telling which echo a reply
// answers, and how long the last echo's replies are awaited. Pure: any
// thread may call these; nothing here allocates, blocks or takes a lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "monitors/ping/ping_report.h"

constexpr size_t ICMP_HEADER = 8;
constexpr size_t ICMP_PAYLOAD = 56;  // as ping sends: 64 bytes of ICMP in all
constexpr int64_t ICMP_SEC_NS = 1000000000;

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
// destination unreachable), a short or cut packet. Any bytes at all may
// come in; nothing past packet is read.
bool icmp_parse_reply(std::span<const uint8_t> packet, bool v6, bool ip_header,
                      icmp_echo_reply& out);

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

// How long after its last echo a host's replies are still awaited, fixed
// when that echo goes out: timeout_s when no reply has come by then,
// otherwise twice the longest round trip, but at least the second between
// two echoes. So a slow path loses no more here than with the ping command.
int64_t icmp_linger_ns(const icmp_tally& t, int timeout_s);

// The echoes of one host in one pass: which sequence numbers went out and
// when, which were answered, and the tally. A reply counts once, and only
// for an echo of the last k_ring sent that is still awaited; a reply comes
// whenever it comes, it is never too late within the pass.
class icmp_echo_book {
  public:
    static constexpr int k_ring = 64;

    // One echo due to the host: sent at sent_ns (wall clock, as the kernel
    // stamps replies), or lost when !ok (no route, no buffer).
    void sent(uint16_t seq, int64_t sent_ns, bool ok);
    // A reply to seq received at when_ns: true when it answered an echo still
    // awaited, which it then counts.
    bool answered(uint16_t seq, int64_t when_ns);
    // Echoes sent and not answered.
    int awaited() const { return awaited_; }
    const icmp_tally& tally() const { return tally_; }

  private:
    struct slot {
        uint16_t seq = 0;
        bool awaited = false;
        int64_t sent_ns = 0;
    };
    slot ring_[k_ring];
    int next_ = 0;
    int awaited_ = 0;
    icmp_tally tally_;
};
