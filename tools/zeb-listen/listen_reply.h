// Answers to agents: prepared frames, and sending one back to the address a
// datagram came from, from the local address it was sent to. Main thread;
// sends never block and their failures are not reported (an agent repeats
// its heartbeat anyway).
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>

#include "protocol/kv_msg.h"
#include "protocol/packet.h"

// A frame built once: ACK and CMD never change while the program runs.
struct frame {
    uint8_t bytes[PACKET_MAX];
    size_t len = 0;
};

// Encodes msg as a frame of the given type, signed when a signer is given;
// false when it does not fit.
bool frame_prepare(frame& f, const char* type, const kv_msg& msg,
                   const auth_keys* signer = nullptr);

// Where a datagram came from and the local address it was sent to; the
// answer leaves from that same address, which a wildcard socket would not
// otherwise guarantee and the agent insists on.
struct peer {
    struct sockaddr_storage addr;
    socklen_t addr_len = 0;
    bool has_local = false;
    union {
        struct in_pktinfo v4;
        struct in6_pktinfo v6;
    } local;
    int local_family = 0;
};

// Fills p's local address from the control messages of a received datagram
// (present only on a socket bound to a wildcard address).
void peer_read_local(struct msghdr& mh, peer& p);

// Sends f to p, from p's local address when known.
void peer_send(int fd, const frame& f, const peer& p);
