// Test support: socket addresses of numeric loopback addresses, built the
// one way every test server and client needs them.
#pragma once

#include <sys/socket.h>

#include <string>

struct socket_address {
    struct sockaddr_storage ss = {};
    socklen_t len = 0;  // 0: the text was not a numeric address
    const struct sockaddr* sa() const { return reinterpret_cast<const struct sockaddr*>(&ss); }
};

// addr ("127.0.0.1", "::1", any numeric IPv4 or IPv6 address) and port.
socket_address numeric_address(const std::string& addr, int port);

// The port of an IPv4 or IPv6 socket address.
int port_of(const struct sockaddr_storage& ss);
