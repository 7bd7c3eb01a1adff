#include "monitors/ping/icmp_packet.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "protocol/numbers.h"

namespace {

constexpr uint8_t k_echo_request_v4 = 8;
constexpr uint8_t k_echo_reply_v4 = 0;
constexpr uint8_t k_echo_request_v6 = 128;
constexpr uint8_t k_echo_reply_v6 = 129;

}  // namespace

uint16_t icmp_checksum(std::span<const uint8_t> bytes) {
    const uint8_t* p = bytes.data();
    size_t n = bytes.size();
    uint32_t sum = 0;
    for (size_t i = 0; i + 1 < n; i += 2) sum += static_cast<uint32_t>(p[i] << 8 | p[i + 1]);
    if (n % 2 != 0) sum += static_cast<uint32_t>(p[n - 1] << 8);
    while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
    return static_cast<uint16_t>(~sum & 0xffff);
}

void icmp_build_echo(uint8_t (&out)[ICMP_HEADER + ICMP_PAYLOAD], bool v6, uint16_t id,
                     uint16_t seq) {
    memset(out, 0, sizeof out);
    out[0] = v6 ? k_echo_request_v6 : k_echo_request_v4;
    out[4] = static_cast<uint8_t>(id >> 8);
    out[5] = static_cast<uint8_t>(id);
    out[6] = static_cast<uint8_t>(seq >> 8);
    out[7] = static_cast<uint8_t>(seq);
    for (size_t i = 0; i < ICMP_PAYLOAD; ++i) out[ICMP_HEADER + i] = static_cast<uint8_t>(i);
    if (!v6) {
        uint16_t sum = icmp_checksum(out);
        out[2] = static_cast<uint8_t>(sum >> 8);
        out[3] = static_cast<uint8_t>(sum);
    }
}

bool icmp_parse_reply(std::span<const uint8_t> packet, bool v6, bool ip_header,
                      icmp_echo_reply& out) {
    const uint8_t* p = packet.data();
    size_t n = packet.size();
    if (ip_header) {
        if (n < 20 || (p[0] >> 4) != 4) return false;
        size_t ihl = static_cast<size_t>(p[0] & 0x0f) * 4;
        if (ihl < 20 || ihl > n) return false;
        p += ihl;
        n -= ihl;
    }
    if (n < ICMP_HEADER) return false;
    if (p[0] != (v6 ? k_echo_reply_v6 : k_echo_reply_v4) || p[1] != 0) return false;
    out.id = static_cast<uint16_t>(p[4] << 8 | p[5]);
    out.seq = static_cast<uint16_t>(p[6] << 8 | p[7]);
    return true;
}

void icmp_tally_add(icmp_tally& t, int64_t rtt_us) {
    if (rtt_us < 0) rtt_us = 0;  // the wall clock stepped back
    if (t.received == 0 || rtt_us < t.min_us) t.min_us = rtt_us;
    if (t.received == 0 || rtt_us > t.max_us) t.max_us = rtt_us;
    t.sum_us += rtt_us;
    t.received++;
}

ping_figures icmp_figures(const icmp_tally& t) {
    if (t.sent <= 0 || t.received <= 0) return ping_no_reply();
    // Through the text ping prints, so that both ways give the same double.
    char loss[64];
    snprintf(loss, sizeof loss, "%g",
             static_cast<double>(t.sent - t.received) * 100.0 / static_cast<double>(t.sent));
    ping_figures f;
    f.loss = 100;
    number_double(loss, &f.loss);
    f.rtt_min = static_cast<double>(t.min_us) / 1000.0;
    f.rtt_avg = static_cast<double>(t.sum_us / t.received) / 1000.0;
    f.rtt_max = static_cast<double>(t.max_us) / 1000.0;
    f.rtt_found = true;
    return f;
}

int64_t icmp_linger_ns(const icmp_tally& t, int timeout_s) {
    if (t.received <= 0) return static_cast<int64_t>(std::max(timeout_s, 0)) * ICMP_SEC_NS;
    return std::max<int64_t>(2 * t.max_us * 1000, ICMP_SEC_NS);
}

void icmp_echo_book::sent(uint16_t seq, int64_t sent_ns, bool ok) {
    tally_.sent++;
    slot& s = ring_[next_];
    next_ = (next_ + 1) % k_ring;
    if (s.awaited) awaited_--;  // too old to be answered now
    s.seq = seq;
    s.sent_ns = sent_ns;
    s.awaited = ok;
    if (ok) awaited_++;
}

bool icmp_echo_book::answered(uint16_t seq, int64_t when_ns) {
    for (slot& s : ring_) {
        if (!s.awaited || s.seq != seq) continue;
        // Wall-clock stamps in whole microseconds, as ping takes them.
        icmp_tally_add(tally_, when_ns / 1000 - s.sent_ns / 1000);
        s.awaited = false;
        awaited_--;
        return true;
    }
    return false;  // a duplicate, or a reply to an echo long gone
}
