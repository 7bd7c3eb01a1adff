#include "monitors/ping/icmp_echoes.h"

#include <arpa/inet.h>
#include <linux/icmp.h>
#include <netinet/icmp6.h>
#include <sys/random.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "monitors/ping/icmp_packet.h"
#include "platform/clock.h"
#include "platform/failure_log.h"
#include "platform/unique_fd.h"

namespace {

constexpr uint8_t k_echo_reply_v4 = 0;
constexpr uint8_t k_echo_reply_v6 = 129;

unique_fd open_icmp(int family, icmp_mode mode) {
    int type = (mode == icmp_mode::raw ? SOCK_RAW : SOCK_DGRAM) | SOCK_NONBLOCK | SOCK_CLOEXEC;
    int proto =
        family == AF_INET6 ? static_cast<int>(IPPROTO_ICMPV6) : static_cast<int>(IPPROTO_ICMP);
    return unique_fd(socket(family, type, proto));
}

}  // namespace

icmp_mode icmp_probe(int* error) {
    // IPv4 decides; IPv6 sockets follow the same rules (the datagram kind is
    // governed by the same ping_group_range).
    int last = 0;
    for (icmp_mode m : {icmp_mode::datagram, icmp_mode::raw})
        for (int family : {AF_INET, AF_INET6}) {
            if (open_icmp(family, m).valid()) return m;
            last = errno;
        }
    if (error != nullptr) *error = last;
    return icmp_mode::command;
}

const char* icmp_mode_text(icmp_mode m) {
    switch (m) {
        case icmp_mode::datagram:
            return "ping: ICMP datagram sockets";
        case icmp_mode::raw:
            return "ping: raw ICMP sockets";
        case icmp_mode::command:
            break;
    }
    return "ping: ping command";
}

namespace {

struct host_state {
    icmp_echo_book book;
    int64_t wait_end_ns = 0;  // monotonic; set when the last echo goes out
};

struct icmp_sock {
    unique_fd fd;
    bool v6 = false;
    bool ip_header = false;  // raw IPv4 hands over the IP header too
    bool kernel_id = false;  // datagram sockets put their own identifier in
    uint16_t id = 0;
};

failure_log g_open_failure[2];  // IPv4, IPv6

void open_sock(icmp_sock& s, bool v6, icmp_mode mode, uint16_t id) {
    s.v6 = v6;
    s.ip_header = !v6 && mode == icmp_mode::raw;
    s.kernel_id = mode == icmp_mode::datagram;
    s.id = id;
    s.fd = open_icmp(v6 ? AF_INET6 : AF_INET, mode);
    if (!s.fd.valid()) {
        g_open_failure[v6].failed("ping: cannot open an %s socket: %s", v6 ? "ICMPv6" : "ICMP",
                                  strerror(errno));
        return;
    }
    g_open_failure[v6].worked();
    int on = 1;
    setsockopt(s.fd.get(), SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
    if (mode != icmp_mode::raw) return;
    // A raw socket sees every ICMP message of the host: keep echo replies only.
    if (v6) {
        struct icmp6_filter f;
        ICMP6_FILTER_SETBLOCKALL(&f);
        ICMP6_FILTER_SETPASS(k_echo_reply_v6, &f);
        setsockopt(s.fd.get(), IPPROTO_ICMPV6, ICMP6_FILTER, &f, sizeof f);
    } else {
        struct icmp_filter f;
        f.data = ~(1u << k_echo_reply_v4);
        setsockopt(s.fd.get(), SOL_RAW, ICMP_FILTER, &f, sizeof f);
    }
}

// The identifier that a datagram socket was given when it first sent.
void learn_kernel_id(icmp_sock& s) {
    sockaddr_storage a;
    socklen_t len = sizeof a;
    if (getsockname(s.fd.get(), reinterpret_cast<sockaddr*>(&a), &len) != 0) return;
    s.id = ntohs(a.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&a)->sin6_port
                                         : reinterpret_cast<sockaddr_in*>(&a)->sin_port);
}

bool same_address(const sockaddr_storage& a, const sockaddr_storage& b) {
    if (a.ss_family != b.ss_family) return false;
    if (a.ss_family == AF_INET)
        return reinterpret_cast<const sockaddr_in&>(a).sin_addr.s_addr ==
               reinterpret_cast<const sockaddr_in&>(b).sin_addr.s_addr;
    return memcmp(&reinterpret_cast<const sockaddr_in6&>(a).sin6_addr,
                  &reinterpret_cast<const sockaddr_in6&>(b).sin6_addr, sizeof(in6_addr)) == 0;
}

uint16_t random_u16() {
    uint16_t v;
    if (getrandom(&v, sizeof v, GRND_NONBLOCK) != sizeof v)
        v = static_cast<uint16_t>(clock_now_ns() ^ getpid());
    return v;
}

}  // namespace

struct icmp_echoes::state {
    ping_target targets[CFG_MAX_PING_HOSTS];
    // As many as the configuration has: a kilobyte each, resident for good.
    std::unique_ptr<host_state[]> hosts;
    int n = 0;
    int capacity = 0;  // of hosts
    int count = 1;
    int timeout_s = 0;
    icmp_sock socks[2];  // IPv4, IPv6
    uint16_t next_seq = 0;
    int64_t start_ns = 0;
    int64_t bound_ns = 0;
    int round = 0;
    bool over = true;

    icmp_sock* sock_of(int i) {
        if (!targets[i].resolved) return nullptr;
        icmp_sock& s = socks[targets[i].addr.ss_family == AF_INET6];
        return s.fd.valid() ? &s : nullptr;
    }
    void send_round();
    void receive(icmp_sock& s);
    void match(const sockaddr_storage& from, uint16_t seq, int64_t when_ns, int64_t mono_ns);
    bool all_done(int64_t now) const;
    int64_t next_wait_end() const;
};

void icmp_echoes::state::send_round() {
    uint8_t pkt[ICMP_HEADER + ICMP_PAYLOAD];
    bool last = round + 1 == count;
    for (int i = 0; i < n; ++i) {
        icmp_sock* s = sock_of(i);
        if (s == nullptr) continue;
        host_state& h = hosts[i];
        // Every echo its own sequence number, so that hosts with one
        // address still tell their replies apart.
        uint16_t seq = next_seq++;
        icmp_build_echo(pkt, s->v6, s->id, seq);
        int64_t sent_ns = clock_now_ns();
        socklen_t len = s->v6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
        ssize_t r = sendto(s->fd.get(), pkt, sizeof pkt, 0,
                           reinterpret_cast<const sockaddr*>(&targets[i].addr), len);
        // No route, no buffer: that echo is lost, as ping counts it.
        h.book.sent(seq, sent_ns, r == static_cast<ssize_t>(sizeof pkt));
        if (s->kernel_id && r > 0 && s->id == 0) learn_kernel_id(*s);
        if (last) h.wait_end_ns = clock_mono_ns() + icmp_linger_ns(h.book.tally(), timeout_s);
    }
    round++;
}

void icmp_echoes::state::match(const sockaddr_storage& from, uint16_t seq, int64_t when_ns,
                               int64_t mono_ns) {
    for (int i = 0; i < n; ++i) {
        if (!targets[i].resolved || !same_address(targets[i].addr, from)) continue;
        // Past the host's own wait its ping would have ended: the same reply
        // must not count here when other hosts keep the pass going.
        if (round == count && mono_ns >= hosts[i].wait_end_ns) continue;
        if (hosts[i].book.answered(seq, when_ns)) return;
    }
    // A duplicate, a reply from an earlier pass, or one to another program.
}

void icmp_echoes::state::receive(icmp_sock& s) {
    uint8_t buf[1500];
    alignas(cmsghdr) char control[128];
    for (int k = 0; k < 256; ++k) {  // bounded: a flood cannot hold the thread
        sockaddr_storage from = {};
        iovec iov = {buf, sizeof buf};
        msghdr mh = {};
        mh.msg_name = &from;
        mh.msg_namelen = sizeof from;
        mh.msg_iov = &iov;
        mh.msg_iovlen = 1;
        mh.msg_control = control;
        mh.msg_controllen = sizeof control;
        ssize_t r = recvmsg(s.fd.get(), &mh, MSG_DONTWAIT);
        if (r < 0) return;
        int64_t when = clock_now_ns();
        int64_t mono = clock_mono_ns();
        for (cmsghdr* c = CMSG_FIRSTHDR(&mh); c != nullptr; c = CMSG_NXTHDR(&mh, c)) {
            if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
                struct timespec ts;
                memcpy(&ts, CMSG_DATA(c), sizeof ts);
                when = static_cast<int64_t>(ts.tv_sec) * ICMP_SEC_NS + ts.tv_nsec;
            }
        }
        icmp_echo_reply rep;
        if (!icmp_parse_reply({buf, static_cast<size_t>(r)}, s.v6, s.ip_header, rep)) continue;
        // A datagram socket only ever gets its own identifier's replies.
        if (rep.id != s.id && !(s.kernel_id && s.id == 0)) continue;
        match(from, rep.seq, when, mono);
    }
}

bool icmp_echoes::state::all_done(int64_t now) const {
    if (round < count) return false;
    for (int i = 0; i < n; ++i)
        if (hosts[i].book.awaited() > 0 && now < hosts[i].wait_end_ns) return false;
    return true;
}

// The soonest end of a wait after the last echo that is still running; the
// bound when none is.
int64_t icmp_echoes::state::next_wait_end() const {
    int64_t at = bound_ns;
    if (round < count) return at;
    for (int i = 0; i < n; ++i)
        if (hosts[i].book.awaited() > 0) at = std::min(at, hosts[i].wait_end_ns);
    return at;
}

icmp_echoes::icmp_echoes() = default;
icmp_echoes::~icmp_echoes() = default;

void icmp_echoes::start(icmp_mode mode, std::span<const ping_target> targets, int count,
                        int timeout_s, int bound_s) {
    if (!s_) s_ = std::make_unique<state>();
    state& s = *s_;
    s.n = static_cast<int>(std::min(targets.size(), static_cast<size_t>(CFG_MAX_PING_HOSTS)));
    s.count = std::max(count, 1);
    s.timeout_s = std::max(timeout_s, 0);
    if (!s.hosts || s.n > s.capacity) {
        s.hosts = std::make_unique<host_state[]>(static_cast<size_t>(std::max(s.n, 1)));
        s.capacity = std::max(s.n, 1);
    }
    for (int i = 0; i < s.n; ++i) {
        s.targets[i] = targets[i];
        s.hosts[i] = host_state{};
    }
    bool need[2] = {false, false};
    for (int i = 0; i < s.n; ++i)
        if (s.targets[i].resolved) need[s.targets[i].addr.ss_family == AF_INET6] = true;
    // Every raw socket of the host sees every reply: a fresh identifier per
    // pass keeps other programs' and earlier passes' replies out.
    uint16_t id = mode == icmp_mode::raw ? random_u16() : 0;
    for (int v6 = 0; v6 < 2; ++v6) {
        s.socks[v6] = icmp_sock{};
        if (need[v6]) open_sock(s.socks[v6], v6 != 0, mode, id);
    }
    s.next_seq = random_u16();
    s.round = 0;
    s.start_ns = clock_mono_ns();
    s.bound_ns = s.start_ns + static_cast<int64_t>(std::max(bound_s, 0)) * ICMP_SEC_NS;
    s.over = !s.socks[0].fd.valid() && !s.socks[1].fd.valid();
    if (!s.over) s.send_round();
}

bool icmp_echoes::advance() {
    if (!s_ || s_->over) return true;
    state& s = *s_;
    for (icmp_sock& sock : s.socks)
        if (sock.fd.valid()) s.receive(sock);
    int64_t now = clock_mono_ns();
    while (s.round < s.count && now >= s.start_ns + s.round * ICMP_SEC_NS) s.send_round();
    s.over = s.all_done(now) || now >= s.bound_ns;
    if (s.over)
        for (icmp_sock& sock : s.socks) sock.fd.reset();
    return s.over;
}

int icmp_echoes::watch(std::span<pollfd, 2> fds, int& timeout_ms) const {
    timeout_ms = 0;
    if (!s_ || s_->over) return 0;
    const state& s = *s_;
    int n = 0;
    for (const icmp_sock& sock : s.socks)
        if (sock.fd.valid()) fds[n++] = {sock.fd.get(), POLLIN, 0};
    int64_t next = s.round < s.count ? s.start_ns + s.round * ICMP_SEC_NS : s.next_wait_end();
    int64_t left = (std::min(next, s.bound_ns) - clock_mono_ns() + 999999) / 1000000;
    timeout_ms = static_cast<int>(std::clamp<int64_t>(left, 0, 3600 * 1000));
    return n;
}

void icmp_echoes::stop() {
    if (!s_) return;
    s_->over = true;
    for (icmp_sock& sock : s_->socks) sock.fd.reset();
}

ping_figures icmp_echoes::figures(int i) const {
    if (!s_ || i >= s_->n) return ping_unmeasured();
    const state& s = *s_;
    if (!s.targets[i].resolved) return ping_no_reply();
    if (s.hosts[i].book.tally().sent == 0) return ping_unmeasured();  // no socket
    return icmp_figures(s.hosts[i].book.tally());
}
