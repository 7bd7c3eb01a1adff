// The connection table: one unconnected, non-blocking UDP socket per server
// address. Filled by conns_open on the main thread before the monitor thread
// exists; afterwards only conns_update (main thread) changes it, and only
// under each connection's lock what conn_send on the other thread reads;
// conns_close runs after that thread is joined.
#pragma once

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <span>

#include "protocol/kv_msg.h"

constexpr int CONN_MAX = 8;

// Takes a connection's frames instead of its socket: zeb -T shows what would
// be sent. Called on the sending thread, without the connection's lock.
using conn_frame_sink = void (*)(std::span<const uint8_t> frame);

struct conn {
    int32_t id;            // connection number from 1, sent as "id"
    char addr[46];         // numeric server address, for the log and the banner
    int32_t port;          // low 16 bits are the UDP port
    int32_t family;        // AF_INET or AF_INET6
    int32_t sock;          // -1 when there is none
    char name[256];        // agent name, sent as "name"
    int64_t acks;          // main thread only
    double last_send;      // guarded by lock
    double rtt_ms;         // main thread only
    bool refresh_pending;  // main thread only
    std::mutex lock;       // serialises sends, guards last_send
    conn_frame_sink sink;  // nullptr: frames go to sock
    // The server's address and port as the socket calls take them, filled
    // once by conns_open: every send goes there, every answer must come from
    // there.
    struct sockaddr_storage server;
    socklen_t server_len;
    // The host argument it serves (the order of the conns_open calls); -1
    // for an entry given up by conns_update, which has no socket either.
    int32_t host;
    // Monotonic ms of the latest ACK; 0 before the first one, since a move
    // and once its silence has been told (main thread only).
    int64_t last_ack_ms;
};

extern conn g_conns[CONN_MAX];
extern int32_t g_nconns;

// Resolves host and appends one connection per address (at most eight in all).
// Logs "cannot resolve %s", "socket: %s" and "connected to %s". Main thread,
// start-up only.
void conns_open(const char* host, int32_t port, const char* agent_name);

// Gives the connections of host (numbered as conns_open took the hosts) the
// addresses (port 0; the table's port is put in), in the resolver's order:
// the host's connections, oldest first, keep their ids and counters and take
// the addresses one each; one left over is given up (its socket closed),
// and an address left over gets a new connection in a free entry while the
// table has one. Logs INFO "server %s now at %s (was %s)" with name, for
// each connection whose address changes ("none" for a new one), and "server
// %s no longer at %s" for one given up. The primary connection is never
// given up: it is its host's oldest. Main thread, while the monitor thread
// may send on the primary connection: what a send reads changes under
// conn.lock.
void conns_update(int32_t host, const char* name, std::span<const sockaddr_storage> addrs);

// Appends "name", "id" and "time" to msg, encodes it as a frame of the given
// type and sends it (or hands it to c.sink). Takes c.lock only around the send-time store and the
// non-blocking sendto, so it never blocks and a thread is never stopped while
// holding it. Logs WARN "proto_encode failed" when the frame cannot be built.
// Either thread; msg must not be shared between threads.
void conn_send(conn& c, const char* type, kv_msg& msg);

// The latest send time, read under c.lock.
double conn_last_send(conn& c);

// True when src (a datagram's source from recvfrom) is c's server address
// and port. Main thread; no lock: only the main thread changes the address.
bool conn_from_server(const conn& c, const struct sockaddr_storage& src);

// Closes every open socket; a second call does nothing.
void conns_close();

// Empties the table and restarts the numbering (tests only).
void conns_reset();
