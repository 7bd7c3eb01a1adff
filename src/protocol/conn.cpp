#include "protocol/conn.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/address_lookup.h"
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
// conns_open numbers the hosts in the order of its calls.
int32_t g_next_host = 0;
// What every connection carries, kept for those that conns_update adds.
int32_t g_port = 0;
char g_agent_name[256] = "";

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
    c.host = -1;
    c.last_ack_ms = 0;
}

// The resolver's address with the table's port and nothing else of its own
// (an IPv6 flow label or scope stays 0), and the address as text.
void conn_set_server(conn& c, const sockaddr_storage& a) {
    c.server = {};
    c.family = a.ss_family;
    uint16_t port = htons(static_cast<uint16_t>(g_port & 0xffff));
    if (a.ss_family == AF_INET) {
        auto& sa = reinterpret_cast<struct sockaddr_in&>(c.server);
        sa.sin_family = AF_INET;
        sa.sin_addr = reinterpret_cast<const struct sockaddr_in&>(a).sin_addr;
        sa.sin_port = port;
        c.server_len = sizeof sa;
        inet_ntop(AF_INET, &sa.sin_addr, c.addr, sizeof c.addr);
        return;
    }
    auto& sa = reinterpret_cast<struct sockaddr_in6&>(c.server);
    sa.sin6_family = AF_INET6;
    sa.sin6_addr = reinterpret_cast<const struct sockaddr_in6&>(a).sin6_addr;
    sa.sin6_port = port;
    c.server_len = sizeof sa;
    inet_ntop(AF_INET6, &sa.sin6_addr, c.addr, sizeof c.addr);
}

// Close-on-exec keeps the socket out of the commands the agent starts.
int conn_socket(int family) {
    int fd = socket(family, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) zeb_log(LOG_LVL_ERROR, "socket: %s", strerror(errno));
    return fd;
}

// Fills the entry with a new connection of host to a; false when no socket
// could be made (the number is used up all the same).
bool conn_add(conn& c, int32_t host, const sockaddr_storage& a) {
    conn_clear(c);
    c.id = g_next_conn_id++;
    c.port = g_port;
    text_cut(c.name, g_agent_name);
    conn_set_server(c, a);
    c.sock = conn_socket(c.family);
    if (c.sock < 0) return false;
    c.host = host;
    return true;
}

bool conn_at(const conn& c, const sockaddr_storage& a) {
    if (a.ss_family != c.family) return false;
    if (a.ss_family == AF_INET)
        return memcmp(&reinterpret_cast<const struct sockaddr_in&>(a).sin_addr,
                      &reinterpret_cast<const struct sockaddr_in&>(c.server).sin_addr,
                      sizeof(in_addr)) == 0;
    return memcmp(&reinterpret_cast<const struct sockaddr_in6&>(a).sin6_addr,
                  &reinterpret_cast<const struct sockaddr_in6&>(c.server).sin6_addr,
                  sizeof(in6_addr)) == 0;
}

// Points c at a; a socket of the other family takes its socket's place.
// The old socket is closed only once no send can be using it.
void conn_move(conn& c, const char* name, const sockaddr_storage& a) {
    int fd = c.sock;
    if (a.ss_family != c.family) {
        fd = conn_socket(a.ss_family);
        if (fd < 0) return;
    }
    char was[sizeof c.addr];
    memcpy(was, c.addr, sizeof was);
    int old = -1;
    {
        std::lock_guard<std::mutex> guard(c.lock);
        conn_set_server(c, a);
        if (fd != c.sock) old = c.sock;
        c.sock = fd;
    }
    if (old >= 0) close(old);
    c.last_ack_ms = 0;
    zeb_log(LOG_LVL_INFO, "server %s now at %s (was %s)", name, c.addr, was);
}

void conn_give_up(conn& c, const char* name) {
    int old;
    {
        std::lock_guard<std::mutex> guard(c.lock);
        old = c.sock;
        c.sock = -1;
    }
    if (old >= 0) close(old);
    c.host = -1;
    zeb_log(LOG_LVL_INFO, "server %s no longer at %s", name, c.addr);
}

// An entry for a new connection: a given-up one, or the next unused one.
conn* conn_free_entry() {
    for (int i = 0; i < g_nconns; i++)
        if (g_conns[i].host < 0 && g_conns[i].sock < 0) return &g_conns[i];
    return g_nconns < CONN_MAX ? &g_conns[g_nconns] : nullptr;
}

}  // namespace

void conns_open(const char* host, int32_t port, const char* agent_name) {
    int32_t host_index = g_next_host++;
    g_port = port;
    text_cut(g_agent_name, agent_name);
    sockaddr_storage addrs[ADDRESS_LOOKUP_MAX];
    int n = 0;
    if (address_lookup(host, addrs, &n) != 0) {
        zeb_log(LOG_LVL_ERROR, "cannot resolve %s", host);
        return;
    }
    for (int i = 0; i < n && g_nconns < CONN_MAX; i++) {
        if (!conn_add(g_conns[g_nconns], host_index, addrs[i])) continue;
        zeb_log(LOG_LVL_INFO, "connected to %s", g_conns[g_nconns].addr);
        g_nconns++;
    }
}

void conns_update(int32_t host, const char* name, std::span<const sockaddr_storage> addrs) {
    // The host's connections, oldest (lowest id) first.
    conn* mine[CONN_MAX];
    size_t n = 0;
    for (int i = 0; i < g_nconns; i++) {
        if (g_conns[i].host != host) continue;
        size_t at = n++;
        for (; at > 0 && mine[at - 1]->id > g_conns[i].id; at--) mine[at] = mine[at - 1];
        mine[at] = &g_conns[i];
    }
    for (size_t k = 0; k < n && k < addrs.size(); k++)
        if (!conn_at(*mine[k], addrs[k])) conn_move(*mine[k], name, addrs[k]);
    for (size_t k = addrs.size(); k < n; k++) conn_give_up(*mine[k], name);
    for (size_t k = n; k < addrs.size(); k++) {
        conn* c = conn_free_entry();
        if (c == nullptr) break;
        if (!conn_add(*c, host, addrs[k])) continue;
        if (c == &g_conns[g_nconns]) g_nconns++;
        zeb_log(LOG_LVL_INFO, "server %s now at %s (was none)", name, c->addr);
    }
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
    g_next_host = 0;
}
