/*
 * Converts between numeric address text with a port and the socket structures the system calls
 * take, storing ports in network byte order.
 */
#include "support/addresses.h"

#include <arpa/inet.h>
#include <netinet/in.h>

socket_address numeric_address(const std::string& addr, int port) {
    socket_address out;
    uint16_t net_port = htons(static_cast<uint16_t>(port));
    // Numeric IPv6 text has a colon and IPv4 text has none, so this settles the family before
    // parsing. The family is set even when parsing fails; len tells the two apart.
    if (addr.find(':') != std::string::npos) {
        auto* a = reinterpret_cast<struct sockaddr_in6*>(&out.ss);
        a->sin6_family = AF_INET6;
        a->sin6_port = net_port;
        if (inet_pton(AF_INET6, addr.c_str(), &a->sin6_addr) == 1) out.len = sizeof *a;
    } else {
        auto* a = reinterpret_cast<struct sockaddr_in*>(&out.ss);
        a->sin_family = AF_INET;
        a->sin_port = net_port;
        if (inet_pton(AF_INET, addr.c_str(), &a->sin_addr) == 1) out.len = sizeof *a;
    }
    return out;
}

int port_of(const struct sockaddr_storage& ss) {
    if (ss.ss_family == AF_INET6)
        return ntohs(reinterpret_cast<const struct sockaddr_in6&>(ss).sin6_port);
    return ntohs(reinterpret_cast<const struct sockaddr_in&>(ss).sin_port);
}
