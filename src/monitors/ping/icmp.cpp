#include "monitors/ping/icmp.h"

#include <arpa/inet.h>
#include <linux/icmp.h>
#include <netdb.h>
#include <netinet/icmp6.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/random.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <system_error>
#include <thread>

#include "config/config.h"
#include "platform/clock.h"
#include "platform/failure_log.h"
#include "platform/text_cut.h"
#include "platform/unique_fd.h"

namespace {

constexpr uint8_t k_echo_request_v4 = 8;
constexpr uint8_t k_echo_reply_v4 = 0;
constexpr uint8_t k_echo_request_v6 = 128;
constexpr uint8_t k_echo_reply_v6 = 129;

unique_fd open_icmp(int family, icmp_mode mode) {
    int type = (mode == icmp_mode::raw ? SOCK_RAW : SOCK_DGRAM) | SOCK_NONBLOCK | SOCK_CLOEXEC;
    int proto =
        family == AF_INET6 ? static_cast<int>(IPPROTO_ICMPV6) : static_cast<int>(IPPROTO_ICMP);
    return unique_fd(socket(family, type, proto));
}

}  // namespace

icmp_mode icmp_probe() {
    // IPv4 decides; IPv6 sockets follow the same rules (the datagram kind is
    // governed by the same ping_group_range).
    for (icmp_mode m : {icmp_mode::datagram, icmp_mode::raw})
        for (int family : {AF_INET, AF_INET6})
            if (open_icmp(family, m).valid()) return m;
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

uint16_t icmp_checksum(std::span<const uint8_t> bytes) {
    const uint8_t* p = bytes.data();
    size_t n = bytes.size();
    uint32_t sum = 0;
    for (size_t i = 0; i + 1 < n; i += 2) sum += static_cast<uint32_t>(p[i] << 8 | p[i + 1]);
    if (n % 2 != 0) sum += static_cast<uint32_t>(p[n - 1] << 8);
    while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
    return static_cast<uint16_t>(~sum & 0xffff);
}

void icmp_build_echo(uint8_t (&out)[ICMP_HEADER + ICMP_PAYLOAD], bool v6, uint16_t id,
                     uint16_t seq) {
    memset(out, 0, sizeof out);
    out[0] = v6 ? k_echo_request_v6 : k_echo_request_v4;
    out[4] = static_cast<uint8_t>(id >> 8);
    out[5] = static_cast<uint8_t>(id);
    out[6] = static_cast<uint8_t>(seq >> 8);
    out[7] = static_cast<uint8_t>(seq);
    for (size_t i = 0; i < ICMP_PAYLOAD; ++i) out[ICMP_HEADER + i] = static_cast<uint8_t>(i);
    if (!v6) {
        uint16_t sum = icmp_checksum(out);
        out[2] = static_cast<uint8_t>(sum >> 8);
        out[3] = static_cast<uint8_t>(sum);
    }
}

bool icmp_parse_reply(std::span<const uint8_t> packet, bool v6, bool ip_header,
                      icmp_echo_reply& out) {
    const uint8_t* p = packet.data();
    size_t n = packet.size();
    if (ip_header) {
        if (n < 20 || (p[0] >> 4) != 4) return false;
        size_t ihl = static_cast<size_t>(p[0] & 0x0f) * 4;
        if (ihl < 20 || ihl > n) return false;
        p += ihl;
        n -= ihl;
    }
    if (n < ICMP_HEADER) return false;
    if (p[0] != (v6 ? k_echo_reply_v6 : k_echo_reply_v4) || p[1] != 0) return false;
    out.id = static_cast<uint16_t>(p[4] << 8 | p[5]);
    out.seq = static_cast<uint16_t>(p[6] << 8 | p[7]);
    return true;
}

void icmp_tally_add(icmp_tally& t, int64_t rtt_us) {
    if (rtt_us < 0) rtt_us = 0;  // the wall clock stepped back
    if (t.received == 0 || rtt_us < t.min_us) t.min_us = rtt_us;
    if (t.received == 0 || rtt_us > t.max_us) t.max_us = rtt_us;
    t.sum_us += rtt_us;
    t.received++;
}

ping_figures icmp_figures(const icmp_tally& t) {
    if (t.sent <= 0 || t.received <= 0) return ping_no_reply();
    // Through the text ping prints, so that both ways give the same double.
    char loss[64];
    snprintf(loss, sizeof loss, "%g",
             static_cast<double>(t.sent - t.received) * 100.0 / static_cast<double>(t.sent));
    ping_figures f;
    f.loss = strtod(loss, nullptr);
    f.rtt_min = static_cast<double>(t.min_us) / 1000.0;
    f.rtt_avg = static_cast<double>(t.sum_us / t.received) / 1000.0;
    f.rtt_max = static_cast<double>(t.max_us) / 1000.0;
    f.rtt_found = true;
    return f;
}

// --- names ---

namespace {

// One lookup per host position. A thread of its own runs getaddrinfo, which
// can take as long as the resolver's timeouts: it writes into the slot
// until it ends, so the slot outlives any pass that gave up waiting for it.
// Threads of the agent's own rather than getaddrinfo_a's, which the
// sanitizers cannot see.
struct lookup_slot {
    char name[256];
    sockaddr_storage addr;
    bool found = false;
    std::atomic<bool> done{false};  // the thread has finished with the slot
    bool busy = false;              // a thread was started and not yet collected
    bool mine = false;              // started for the pass under way
};

lookup_slot g_lookups[CFG_MAX_PING_HOSTS];

// Written once by every lookup thread as it ends, so that the monitor
// thread can sleep until one does.
int lookup_wake_fd() {
    static int fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    return fd;
}

void lookup_thread(lookup_slot* s) {
    addrinfo hints = {};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* res = nullptr;
    if (getaddrinfo(s->name, nullptr, &hints, &res) == 0 && res != nullptr &&
        res->ai_addrlen <= sizeof s->addr &&
        (res->ai_family == AF_INET || res->ai_family == AF_INET6)) {
        memcpy(&s->addr, res->ai_addr, res->ai_addrlen);
        s->found = true;
    }
    if (res != nullptr) freeaddrinfo(res);
    s->done.store(true, std::memory_order_release);
    uint64_t one = 1;
    (void)!write(lookup_wake_fd(), &one, sizeof one);
}

bool numeric_address(const char* host, sockaddr_storage& out) {
    addrinfo hints = {};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_DGRAM;
    hints.ai_flags = AI_NUMERICHOST;
    addrinfo* res = nullptr;
    if (getaddrinfo(host, nullptr, &hints, &res) != 0) return false;
    bool ok = res != nullptr && res->ai_addrlen <= sizeof out;
    if (ok) memcpy(&out, res->ai_addr, res->ai_addrlen);
    freeaddrinfo(res);
    return ok;
}

// Frees a slot whose thread has ended; its address goes to t when t is given.
void collect(lookup_slot& s, icmp_target* t) {
    if (t != nullptr && s.found) {
        t->addr = s.addr;
        t->resolved = true;
    }
    s.busy = false;
    s.mine = false;
}

failure_log g_lookup_failure;

}  // namespace

void icmp_lookups::start(std::span<const char[256]> hosts, int wait_ms) {
    n_ = static_cast<int>(std::min(hosts.size(), static_cast<size_t>(CFG_MAX_PING_HOSTS)));
    deadline_ns_ = clock_mono_ns() + static_cast<int64_t>(wait_ms) * 1000000;
    over_ = false;
    for (int i = 0; i < n_; ++i) {
        targets_[i] = icmp_target{};
        lookup_slot& s = g_lookups[i];
        s.mine = false;
        if (s.busy) {
            // Still going from an earlier pass: this pass goes without it.
            if (!s.done.load(std::memory_order_acquire)) continue;
            collect(s, nullptr);
        }
        if (numeric_address(hosts[i], targets_[i].addr)) {
            targets_[i].resolved = true;
            continue;
        }
        text_cut(s.name, hosts[i]);
        s.found = false;
        s.done.store(false, std::memory_order_relaxed);
        try {
            std::thread(lookup_thread, &s).detach();
        } catch (const std::system_error& e) {
            g_lookup_failure.failed("ping: cannot start a name lookup: %s", e.what());
            continue;
        }
        g_lookup_failure.worked();
        s.busy = true;
        s.mine = true;
    }
}

bool icmp_lookups::advance() {
    if (over_) return true;
    uint64_t drained;
    while (read(lookup_wake_fd(), &drained, sizeof drained) > 0) {
    }
    bool pending = false;
    for (int i = 0; i < n_; ++i) {
        lookup_slot& s = g_lookups[i];
        if (!s.mine) continue;
        if (s.done.load(std::memory_order_acquire))
            collect(s, &targets_[i]);
        else
            pending = true;
    }
    over_ = !pending || clock_mono_ns() >= deadline_ns_;
    if (over_)
        for (int i = 0; i < n_; ++i) g_lookups[i].mine = false;
    return over_;
}

int icmp_lookups::watch(pollfd& fd, int& timeout_ms) const {
    timeout_ms = 0;
    if (over_) return 0;
    int64_t left = (deadline_ns_ - clock_mono_ns() + 999999) / 1000000;
    timeout_ms = static_cast<int>(std::max<int64_t>(left, 0));
    if (lookup_wake_fd() < 0) {
        // No descriptor to wake on: look again now and then.
        timeout_ms = std::min(timeout_ms, 20);
        return 0;
    }
    fd = {lookup_wake_fd(), POLLIN, 0};
    return 1;
}

// --- a pass ---

namespace {

// Echoes are remembered for this many rounds; a reply to an older one
// counts as lost.
constexpr int k_ring = 64;
constexpr int64_t k_sec = 1000000000;

struct echo_slot {
    uint16_t seq = 0;
    bool pending = false;
    int64_t sent_ns = 0;  // wall clock, as the kernel stamps replies
};

struct host_state {
    echo_slot ring[k_ring];
    icmp_tally tally;
    int outstanding = 0;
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
    icmp_target targets[CFG_MAX_PING_HOSTS];
    // As many as the configuration has: a kilobyte each, resident for good.
    std::unique_ptr<host_state[]> hosts;
    int n = 0;
    int capacity = 0;  // of hosts
    int count = 1;
    icmp_sock socks[2];  // IPv4, IPv6
    uint16_t next_seq = 0;
    int64_t start_ns = 0;
    int64_t end_ns = 0;
    int round = 0;
    bool over = true;

    void send_round();
    void receive(icmp_sock& s);
    void match(const sockaddr_storage& from, uint16_t seq, int64_t when_ns);
    bool all_in() const;
};

void icmp_echoes::state::send_round() {
    uint8_t pkt[ICMP_HEADER + ICMP_PAYLOAD];
    for (int i = 0; i < n; ++i) {
        if (!targets[i].resolved) continue;
        bool v6 = targets[i].addr.ss_family == AF_INET6;
        icmp_sock& s = socks[v6];
        host_state& h = hosts[i];
        h.tally.sent++;
        if (!s.fd.valid()) continue;
        // Every echo its own sequence number, so that hosts with one
        // address still tell their replies apart.
        uint16_t seq = next_seq++;
        icmp_build_echo(pkt, v6, s.id, seq);
        echo_slot& slot = h.ring[round % k_ring];
        if (slot.pending) h.outstanding--;  // too old to be answered now
        slot.seq = seq;
        slot.sent_ns = clock_now_ns();
        socklen_t len = v6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
        ssize_t r = sendto(s.fd.get(), pkt, sizeof pkt, 0,
                           reinterpret_cast<const sockaddr*>(&targets[i].addr), len);
        // No route, no buffer: that echo is lost, as ping counts it.
        slot.pending = r == static_cast<ssize_t>(sizeof pkt);
        if (slot.pending) h.outstanding++;
        if (s.kernel_id && r > 0 && s.id == 0) learn_kernel_id(s);
    }
    round++;
}

void icmp_echoes::state::match(const sockaddr_storage& from, uint16_t seq, int64_t when_ns) {
    for (int i = 0; i < n; ++i) {
        if (!targets[i].resolved || !same_address(targets[i].addr, from)) continue;
        host_state& h = hosts[i];
        for (echo_slot& slot : h.ring) {
            if (!slot.pending || slot.seq != seq) continue;
            // Wall-clock stamps in whole microseconds, as ping takes them.
            icmp_tally_add(h.tally, when_ns / 1000 - slot.sent_ns / 1000);
            slot.pending = false;
            h.outstanding--;
            return;
        }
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
        for (cmsghdr* c = CMSG_FIRSTHDR(&mh); c != nullptr; c = CMSG_NXTHDR(&mh, c)) {
            if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
                struct timespec ts;
                memcpy(&ts, CMSG_DATA(c), sizeof ts);
                when = static_cast<int64_t>(ts.tv_sec) * k_sec + ts.tv_nsec;
            }
        }
        icmp_echo_reply rep;
        if (!icmp_parse_reply({buf, static_cast<size_t>(r)}, s.v6, s.ip_header, rep)) continue;
        // A datagram socket only ever gets its own identifier's replies.
        if (rep.id != s.id && !(s.kernel_id && s.id == 0)) continue;
        match(from, rep.seq, when);
    }
}

bool icmp_echoes::state::all_in() const {
    for (int i = 0; i < n; ++i)
        if (hosts[i].outstanding > 0) return false;
    return true;
}

icmp_echoes::icmp_echoes() = default;
icmp_echoes::~icmp_echoes() = default;

void icmp_echoes::start(icmp_mode mode, std::span<const icmp_target> targets, int count,
                        int timeout_s) {
    if (!s_) s_ = std::make_unique<state>();
    state& s = *s_;
    s.n = static_cast<int>(std::min(targets.size(), static_cast<size_t>(CFG_MAX_PING_HOSTS)));
    s.count = std::max(count, 1);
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
    s.end_ns =
        s.start_ns + (s.count - 1) * k_sec + static_cast<int64_t>(std::max(timeout_s, 0)) * k_sec;
    s.over = !need[0] && !need[1];
    if (!s.over) s.send_round();
}

bool icmp_echoes::advance() {
    if (!s_ || s_->over) return true;
    state& s = *s_;
    for (icmp_sock& sock : s.socks)
        if (sock.fd.valid()) s.receive(sock);
    int64_t now = clock_mono_ns();
    while (s.round < s.count && now >= s.start_ns + s.round * k_sec) s.send_round();
    s.over = (s.round == s.count && s.all_in()) || now >= s.end_ns;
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
    int64_t next = s.round < s.count ? s.start_ns + s.round * k_sec : s.end_ns;
    int64_t left = (std::min(next, s.end_ns) - clock_mono_ns() + 999999) / 1000000;
    timeout_ms = static_cast<int>(std::clamp<int64_t>(left, 0, 3600 * 1000));
    return n;
}

ping_figures icmp_echoes::figures(int i) const {
    return s_ && i < s_->n ? icmp_figures(s_->hosts[i].tally) : ping_no_reply();
}

namespace {

// Polls the first n of fds and the stop for up to timeout_ms; false once
// the stop came.
bool wait_for(std::span<const pollfd, 2> fds, int n, int timeout_ms, const stop_event* stop) {
    pollfd all[3];
    n = std::clamp(n, 0, 2);
    std::copy_n(fds.begin(), n, all);
    if (stop != nullptr) all[n++] = {stop->fd(), POLLIN, 0};
    poll(all, static_cast<nfds_t>(n), timeout_ms);
    return stop == nullptr || !stop->requested();
}

}  // namespace

void icmp_resolve(std::span<const char[256]> hosts, int wait_ms, const stop_event* stop,
                  std::span<icmp_target> out) {
    auto l = std::make_unique<icmp_lookups>();
    l->start(hosts, wait_ms);
    while (!l->advance()) {
        pollfd fds[2];
        int timeout = 0;
        int nfds = l->watch(fds[0], timeout);
        if (!wait_for(fds, nfds, timeout, stop)) break;
    }
    std::span<const icmp_target> got = l->targets();
    std::copy_n(got.begin(), std::min(got.size(), out.size()), out.begin());
}

bool icmp_pass(icmp_mode mode, std::span<const icmp_target> targets, int count, int timeout_s,
               const stop_event* stop, std::span<ping_figures> figures) {
    icmp_echoes e;
    e.start(mode, targets, count, timeout_s);
    bool done = true;
    while (!e.advance()) {
        pollfd fds[2];
        int timeout = 0;
        int nfds = e.watch(fds, timeout);
        if (!wait_for(fds, nfds, timeout, stop)) {
            done = false;
            break;
        }
    }
    size_t n = std::min({targets.size(), figures.size(), static_cast<size_t>(CFG_MAX_PING_HOSTS)});
    for (size_t i = 0; i < n; ++i) figures[i] = e.figures(static_cast<int>(i));
    return done;
}

// --- the ping monitor's run ---

bool icmp_ping::begin(child_set&, const config& cfg) {
    n_ = std::min(cfg.ping_host_count, CFG_MAX_PING_HOSTS);
    if (n_ <= 0) return false;
    lookups_.start(std::span(cfg.ping_hosts).first(static_cast<size_t>(n_)), ICMP_RESOLVE_WAIT_MS);
    resolving_ = true;
    return true;
}

bool icmp_ping::advance(child_set&, const config& cfg) {
    if (resolving_) {
        if (!lookups_.advance()) return false;
        resolving_ = false;
        echoes_.start(mode_, lookups_.targets(), config_ping_count(cfg), config_ping_timeout(cfg));
    }
    return echoes_.advance();
}

int icmp_ping::watch(std::span<pollfd> fds, int& timeout_ms) {
    if (fds.size() < 2) {
        timeout_ms = 0;
        return 0;
    }
    if (resolving_) return lookups_.watch(fds[0], timeout_ms);
    return echoes_.watch(fds.first<2>(), timeout_ms);
}

bool icmp_ping::report(kv_msg& msg, const config& cfg) {
    msg.count = 0;
    if (n_ <= 0) return false;
    auto figures = std::make_unique<std::array<ping_figures, CFG_MAX_PING_HOSTS>>();
    for (int i = 0; i < n_; ++i) (*figures)[i] = echoes_.figures(i);
    ping_report(msg, cfg, *figures, clock_now());
    return true;
}

bool icmp_ping_report(kv_msg& msg, const config& cfg, icmp_mode mode, const stop_event* stop) {
    msg.count = 0;
    auto job = std::make_unique<icmp_ping>(mode);
    child_set set(stop, 1);  // the run starts no child
    if (!job->begin(set, cfg)) return false;
    while (!job->advance(set, cfg)) {
        pollfd fds[2];
        int timeout = 0;
        int n = job->watch(fds, timeout);
        if (!wait_for(fds, n, timeout, stop)) return false;
    }
    return job->report(msg, cfg);
}
