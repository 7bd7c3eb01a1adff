#include "listen_reply.h"

#include <cstring>

bool frame_prepare(frame& f, const char* type, const kv_msg& msg, const auth_keys* signer) {
    f.len = packet_encode(type, msg, f.bytes, signer);
    return f.len > 0;
}

void peer_read_local(struct msghdr& mh, peer& p) {
    for (struct cmsghdr* cm = CMSG_FIRSTHDR(&mh); cm != nullptr; cm = CMSG_NXTHDR(&mh, cm)) {
        if (cm->cmsg_level == IPPROTO_IP && cm->cmsg_type == IP_PKTINFO &&
            cm->cmsg_len >= CMSG_LEN(sizeof p.local.v4)) {
            memcpy(&p.local.v4, CMSG_DATA(cm), sizeof p.local.v4);
            p.local_family = AF_INET;
            p.has_local = true;
        } else if (cm->cmsg_level == IPPROTO_IPV6 && cm->cmsg_type == IPV6_PKTINFO &&
                   cm->cmsg_len >= CMSG_LEN(sizeof p.local.v6)) {
            memcpy(&p.local.v6, CMSG_DATA(cm), sizeof p.local.v6);
            p.local_family = AF_INET6;
            p.has_local = true;
        }
    }
}

void peer_send(int fd, const frame& f, const peer& p) {
    struct iovec iov = {const_cast<uint8_t*>(f.bytes), f.len};
    struct msghdr mh;
    memset(&mh, 0, sizeof mh);
    mh.msg_name = const_cast<struct sockaddr_storage*>(&p.addr);
    mh.msg_namelen = p.addr_len;
    mh.msg_iov = &iov;
    mh.msg_iovlen = 1;
    alignas(struct cmsghdr) char control[CMSG_SPACE(sizeof(struct in6_pktinfo))];
    if (p.has_local) {
        memset(control, 0, sizeof control);
        mh.msg_control = control;
        struct cmsghdr* cm = reinterpret_cast<struct cmsghdr*>(control);
        if (p.local_family == AF_INET) {
            struct in_pktinfo info = p.local.v4;
            info.ipi_spec_dst = info.ipi_addr;
            info.ipi_ifindex = 0;
            cm->cmsg_level = IPPROTO_IP;
            cm->cmsg_type = IP_PKTINFO;
            cm->cmsg_len = CMSG_LEN(sizeof info);
            memcpy(CMSG_DATA(cm), &info, sizeof info);
            mh.msg_controllen = CMSG_SPACE(sizeof info);
        } else {
            cm->cmsg_level = IPPROTO_IPV6;
            cm->cmsg_type = IPV6_PKTINFO;
            cm->cmsg_len = CMSG_LEN(sizeof p.local.v6);
            memcpy(CMSG_DATA(cm), &p.local.v6, sizeof p.local.v6);
            mh.msg_controllen = CMSG_SPACE(sizeof p.local.v6);
        }
        if (sendmsg(fd, &mh, MSG_DONTWAIT) >= 0) return;
        // The kernel refused the source address; let it choose instead.
        mh.msg_control = nullptr;
        mh.msg_controllen = 0;
    }
    (void)sendmsg(fd, &mh, MSG_DONTWAIT);
}
