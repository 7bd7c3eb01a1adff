// What a socket hands over as an ICMP reply: any bytes from the network.
// The first byte picks the socket kind (bit 0: IPv6, bit 1: a raw IPv4
// socket's IP header in front); the rest is the packet, copied to a buffer
// of its own size so that a read past it shows. A reply that parses goes
// through the echo table as the echo engine would take it.
#include <cstring>
#include <memory>

#include "fuzz_common.h"
#include "monitors/ping/icmp_packet.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    bool v6 = (data[0] & 1) != 0;
    bool ip_header = (data[0] & 2) != 0;
    size_t n = size - 1;
    auto packet = std::make_unique<uint8_t[]>(n);
    if (n > 0) memcpy(packet.get(), data + 1, n);
    icmp_echo_reply r;
    if (!icmp_parse_reply({packet.get(), n}, v6, ip_header, r)) return 0;
    static icmp_echo_book book;
    book.sent(r.seq, 0, (r.id & 1) != 0);
    book.answered(r.seq, static_cast<int64_t>(r.id) * 1000);
    icmp_figures(book.tally());
    return 0;
}
