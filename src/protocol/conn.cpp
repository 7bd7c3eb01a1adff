#include "protocol/conn.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/clock.h"
#include "platform/log.h"
#include "platform/scratch.h"
#include "platform/text_cut.h"
#include "protocol/auth.h"
#include "protocol/packet.h"

conn g_conns[CONN_MAX];
int32_t g_nconns = 0;

namespace {

int32_t g_next_conn_id = 1;

void conn_clear(conn& c) {
    c.id = 0;
    memset(c.addr, 0, sizeof c.addr);
    c.port = 0;
    c.family = 0;
    c.sock = -1;
    memset(c.name, 0, sizeof c.name);
    c.acks = 0;
    c.last_send = 0.0;
    c.rtt_ms = 0.0;
    c.refresh_pending = false;
    c.sink = nullptr;
    memset(&c.server, 0, sizeof c.server);
    c.server_len = 0;
}

// The resolver's answer with the port's low 16 bits and nothing else of its
// own (an IPv6 flow label or scope stays 0), and the address as text.
void conn_set_server(conn& c, const struct addrinfo& ai) {
    memcpy(&c.server, ai.ai_addr, std::min<size_t>(ai.ai_addrlen, sizeof c.server));
    c.server_len = static_cast<socklen_t>(std::min<size_t>(ai.ai_addrlen, sizeof c.server));
    uint16_t port = htons(static_cast<uint16_t>(c.port & 0xffff));
    if (c.family == AF_INET) {
        auto& sa = reinterpret_cast<struct sockaddr_in&>(c.server);
        sa.sin_port = port;
        inet_ntop(AF_INET, &sa.sin_addr, c.addr, sizeof c.addr);
        return;
    }
    auto& sa = reinterpret_cast<struct sockaddr_in6&>(c.server);
    sa.sin6_port = port;
    sa.sin6_flowinfo = 0;
    sa.sin6_scope_id = 0;
    inet_ntop(AF_INET6, &sa.sin6_addr, c.addr, sizeof c.addr);
}

}  // namespace

void conns_open(const char* host, int32_t port, const char* agent_name) {
    char port_text[16];
    snprintf(port_text, sizeof port_text, "%d", port);
    struct addrinfo hints;
    memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_DGRAM;
    hints.ai_protocol = IPPROTO_UDP;
    struct addrinfo* list = nullptr;
    if (getaddrinfo(host, port_text, &hints, &list) != 0) {
        zeb_log(LOG_LVL_ERROR, "cannot resolve %s", host);
        return;
    }
    for (struct addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
        if (g_nconns >= CONN_MAX) break;
        conn& c = g_conns[g_nconns];
        conn_clear(c);
        c.id = g_next_conn_id++;
        c.port = port;
        c.family = ai->ai_family;
        text_cut(c.name, agent_name);
        conn_set_server(c, *ai);
        // Close-on-exec keeps the socket out of the commands the agent starts.
        int fd = socket(c.family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (fd < 0) {
            zeb_log(LOG_LVL_ERROR, "socket: %s", strerror(errno));
            continue;
        }
        c.sock = fd;
        int flags = fcntl(fd, F_GETFL);
        fcntl(fd, F_SETFL, flags | O_NONBLOCK);
        g_nconns++;
        zeb_log(LOG_LVL_INFO, "connected to %s", c.addr);
    }
    freeaddrinfo(list);
}

void conn_send(conn& c, const char* type, kv_msg& msg) {
    kv_set(msg, "name", c.name);
    kv_set_int(msg, "id", c.id);
    char stamp[64];
    snprintf(stamp, sizeof stamp, "%.3f", clock_now());
    kv_set(msg, "time", stamp);

    thread_local scratch_buffer<PACKET_MAX> t_frame;
    auto* frame = reinterpret_cast<uint8_t*>(t_frame.get());
    size_t len = frame != nullptr
                     ? packet_encode(type, msg, std::span<uint8_t, PACKET_MAX>(frame, PACKET_MAX),
                                     auth_signer())
                     : 0;
    if (len == 0) {
        zeb_log(LOG_LVL_WARN, "proto_encode failed");
        return;
    }
    if (c.sink != nullptr) {
        c.sink({frame, len});
        return;
    }

    std::lock_guard<std::mutex> guard(c.lock);
    c.last_send = clock_now();
    // A failed send (full buffer, unreachable network) is lost on purpose:
    // the next heartbeat or report carries fresh figures anyway.
    (void)sendto(c.sock, frame, len, 0, reinterpret_cast<const struct sockaddr*>(&c.server),
                 c.server_len);
}

double conn_last_send(conn& c) {
    std::lock_guard<std::mutex> guard(c.lock);
    return c.last_send;
}

bool conn_from_server(const conn& c, const struct sockaddr_storage& src) {
    if (src.ss_family != c.server.ss_family) return false;
    if (src.ss_family == AF_INET) {
        const auto& got = reinterpret_cast<const struct sockaddr_in&>(src);
        const auto& want = reinterpret_cast<const struct sockaddr_in&>(c.server);
        return got.sin_port == want.sin_port &&
               memcmp(&got.sin_addr, &want.sin_addr, sizeof want.sin_addr) == 0;
    }
    if (src.ss_family != AF_INET6) return false;
    const auto& got = reinterpret_cast<const struct sockaddr_in6&>(src);
    const auto& want = reinterpret_cast<const struct sockaddr_in6&>(c.server);
    return got.sin6_port == want.sin6_port &&
           memcmp(&got.sin6_addr, &want.sin6_addr, sizeof want.sin6_addr) == 0;
}

void conns_close() {
    for (int i = 0; i < g_nconns; i++) {
        if (g_conns[i].sock >= 0) {
            close(g_conns[i].sock);
            g_conns[i].sock = -1;
        }
    }
}

void conns_reset() {
    conns_close();
    for (auto& c : g_conns) conn_clear(c);
    g_nconns = 0;
    g_next_conn_id = 1;
}
