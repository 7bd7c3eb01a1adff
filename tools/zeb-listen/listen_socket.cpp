#include "listen_socket.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

struct numeric_address {
    struct sockaddr_storage ss;
    socklen_t len = 0;
};

bool resolve_numeric(const std::string& addr, int port, int socktype, numeric_address& out) {
    struct addrinfo hints;
    memset(&hints, 0, sizeof hints);
    hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV | AI_PASSIVE;
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = socktype;
    struct addrinfo* res = nullptr;
    std::string port_text = std::to_string(port);
    if (getaddrinfo(addr.c_str(), port_text.c_str(), &hints, &res) != 0 || res == nullptr) {
        fprintf(stderr, "zeb-listen: bad address '%s': not a numeric IPv4 or IPv6 address\n",
                addr.c_str());
        return false;
    }
    memcpy(&out.ss, res->ai_addr, res->ai_addrlen);
    out.len = res->ai_addrlen;
    freeaddrinfo(res);
    return true;
}

bool is_wildcard(const struct sockaddr_storage& ss) {
    if (ss.ss_family == AF_INET)
        return reinterpret_cast<const struct sockaddr_in&>(ss).sin_addr.s_addr == htonl(INADDR_ANY);
    const auto& a6 = reinterpret_cast<const struct sockaddr_in6&>(ss).sin6_addr;
    return IN6_IS_ADDR_UNSPECIFIED(&a6);
}

void set_int_option(int fd, int level, int name, int value) {
    (void)setsockopt(fd, level, name, &value, sizeof value);
}

// Makes the socket, lets set_up adjust it, binds it and names what it got.
template <typename SetUp>
unique_fd bind_numeric(const std::string& addr, int port, int socktype, int flags, const char* what,
                       SetUp set_up) {
    numeric_address a;
    if (!resolve_numeric(addr, port, socktype, a)) return {};
    unique_fd fd(socket(a.ss.ss_family, socktype | flags | SOCK_CLOEXEC, 0));
    if (!fd.valid()) {
        fprintf(stderr, "zeb-listen: socket: %s\n", strerror(errno));
        return {};
    }
    bool wildcard = is_wildcard(a.ss);
    // "::" takes IPv4 as well, whatever the system default says.
    if (a.ss.ss_family == AF_INET6 && wildcard)
        set_int_option(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, 0);
    set_up(fd.get(), a.ss.ss_family, wildcard);
    if (bind(fd.get(), reinterpret_cast<struct sockaddr*>(&a.ss), a.len) != 0) {
        fprintf(stderr, "zeb-listen: cannot listen on %s port %d: %s\n", addr.c_str(), port,
                strerror(errno));
        return {};
    }
    struct sockaddr_storage bound;
    socklen_t bound_len = sizeof bound;
    getsockname(fd.get(), reinterpret_cast<struct sockaddr*>(&bound), &bound_len);
    auto [host, bound_port] = address_text(bound, bound_len);
    fprintf(stderr, "zeb-listen: %s %s port %d\n", what, host.c_str(), bound_port);
    return fd;
}

}  // namespace

unique_fd listen_udp(const std::string& addr, int port, bool* wildcard) {
    return bind_numeric(addr, port, SOCK_DGRAM, 0, "listening on",
                        [&](int fd, int family, bool any) {
                            *wildcard = any;
                            if (any && family == AF_INET6)
                                set_int_option(fd, IPPROTO_IPV6, IPV6_RECVPKTINFO, 1);
                            if (any && family == AF_INET)
                                set_int_option(fd, IPPROTO_IP, IP_PKTINFO, 1);
                            // Room for the bursts at an agent's start (notice, reports, heartbeat).
                            set_int_option(fd, SOL_SOCKET, SO_RCVBUF, 1 << 20);
                        });
}

unique_fd listen_tcp(const std::string& addr, int port, const char* what) {
    // SO_REUSEADDR: a restarted receiver gets its port back at once, although
    // connections of the one before may still be in TIME_WAIT.
    unique_fd fd = bind_numeric(addr, port, SOCK_STREAM, SOCK_NONBLOCK, what, [](int s, int, bool) {
        set_int_option(s, SOL_SOCKET, SO_REUSEADDR, 1);
    });
    if (fd.valid() && listen(fd.get(), 64) != 0) {
        fprintf(stderr, "zeb-listen: listen: %s\n", strerror(errno));
        return {};
    }
    return fd;
}

std::pair<std::string, int> address_text(const struct sockaddr_storage& ss, socklen_t len) {
    struct sockaddr_storage plain = ss;
    if (ss.ss_family == AF_INET6) {
        const auto& s6 = reinterpret_cast<const struct sockaddr_in6&>(ss);
        if (IN6_IS_ADDR_V4MAPPED(&s6.sin6_addr)) {
            struct sockaddr_in s4;
            memset(&s4, 0, sizeof s4);
            s4.sin_family = AF_INET;
            s4.sin_port = s6.sin6_port;
            memcpy(&s4.sin_addr, &s6.sin6_addr.s6_addr[12], 4);
            memcpy(&plain, &s4, sizeof s4);
            len = sizeof s4;
        }
    }
    char host[NI_MAXHOST];
    char serv[NI_MAXSERV];
    if (getnameinfo(reinterpret_cast<const struct sockaddr*>(&plain), len, host, sizeof host, serv,
                    sizeof serv, NI_NUMERICHOST | NI_NUMERICSERV) != 0)
        return {"?", 0};
    return {host, atoi(serv)};
}
