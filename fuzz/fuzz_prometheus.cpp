// zeb-listen's Prometheus store under any sequence of packets: whatever the
// agents (or a forger) send, every exposition keeps the text format's
// grammar, and the store keeps within its bounds.
//
// The input is a list of packets separated by zero bytes (a decoded payload
// ends at its first zero byte anyway). Each starts with two control bytes:
// the first picks the type (HTB or PLG), the second how many seconds pass
// before it (low five bits, so that silence and expiry happen) and its source
// port (high three bits). The rest is the payload text, framed and decoded
// as the receiver does it.
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string>
#include <string_view>

#include "fuzz_common.h"
#include "prom_store.h"
#include "protocol/packet.h"
#include "support/exposition.h"

namespace {

// Small bounds, so that an input of a few kilobytes reaches them.
prom_limits small_limits() {
    prom_limits l;
    l.max_agents = 6;
    l.max_series_per_agent = 48;
    l.max_agent_bytes = 6 * 1024;
    l.max_total_bytes = 24 * 1024;
    return l;
}

prom_time at(double seconds) {
    return {1000 + seconds, 1706702400.125 + seconds};
}

void check(prom_store& s, const prom_limits& l, double t) {
    std::string out;
    s.render(out, at(t));
    std::string fault = exposition_fault(out);
    if (!fault.empty()) {
        fprintf(stderr, "exposition broken: %s\n", fault.c_str());
        abort();
    }
    if (s.agent_count() > l.max_agents || s.total_bytes() > l.max_total_bytes) {
        fprintf(stderr, "bounds passed: %zu agents, %zu bytes\n", s.agent_count(), s.total_bytes());
        abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static std::array<uint8_t, PACKET_MAX> frame;
    const prom_limits limits = small_limits();
    prom_store store(limits);
    kv_msg& msg = fuzz_record();
    std::string_view in(reinterpret_cast<const char*>(data), size);
    double t = 0;
    while (!in.empty()) {
        size_t end = in.find('\0');
        std::string_view packet = in.substr(0, end);
        in = end == std::string_view::npos ? std::string_view() : in.substr(end + 1);
        if (packet.size() < 2) continue;
        const char* type = (packet[0] & 1) != 0 ? "PLG" : "HTB";
        unsigned ctl = static_cast<unsigned char>(packet[1]);
        t += ctl & 0x1f;
        int port = 40000 + static_cast<int>(ctl >> 5);
        frame[0] = '!';
        memcpy(frame.data() + 1, type, 3);
        frame[4] = ':';
        size_t n =
            packet_compress(packet.substr(2), std::span<uint8_t>(frame).subspan(PACKET_HEAD));
        msg.count = 0;
        bool decoded =
            n > 0 && packet_decode(std::span<const uint8_t>(frame.data(), n + PACKET_HEAD), msg);
        store.count_datagram(decoded);
        if (decoded) store.ingest(msg, "192.0.2.1", port, at(t));
        if ((ctl & 0x10) != 0) check(store, limits, t);
    }
    check(store, limits, t);
    return 0;
}
