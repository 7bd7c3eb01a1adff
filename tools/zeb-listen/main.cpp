// zeb-listen: receives the agent's packets on one UDP address, prints each one
// decoded, answers heartbeats like a server would and can send one command to
// each agent. Single-threaded: one socket, one wait, one datagram at a time.
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <utility>

#include "listen_format.h"
#include "listen_options.h"
#include "protocol/kv_msg.h"
#include "protocol/packet.h"

namespace {

// A bound on the agents remembered for --cmd, so a flood of forged sources
// cannot grow the table without end.
constexpr size_t k_max_agents = 4096;

volatile sig_atomic_t g_stop = 0;

// About 270 KB each: process-wide, never on the stack.
kv_msg g_in;
kv_msg g_out;
uint8_t g_datagram[PACKET_MAX];

void on_stop_signal(int) {
    g_stop = 1;
}

class socket_fd {
  public:
    explicit socket_fd(int fd) : fd_(fd) {}
    ~socket_fd() {
        if (fd_ >= 0) close(fd_);
    }
    socket_fd(const socket_fd&) = delete;
    socket_fd& operator=(const socket_fd&) = delete;
    int get() const { return fd_; }

  private:
    int fd_;
};

// A prepared frame: ACK and CMD never change while the program runs.
struct frame {
    uint8_t bytes[PACKET_MAX];
    size_t len = 0;
};
frame g_ack;
frame g_cmd;

double mono_seconds() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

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

bool is_wildcard(const struct sockaddr_storage& ss) {
    if (ss.ss_family == AF_INET)
        return reinterpret_cast<const struct sockaddr_in&>(ss).sin_addr.s_addr == htonl(INADDR_ANY);
    const auto& a6 = reinterpret_cast<const struct sockaddr_in6&>(ss).sin6_addr;
    return IN6_IS_ADDR_UNSPECIFIED(&a6);
}

bool resolve_numeric(const listen_options& opt, struct sockaddr_storage& ss, socklen_t& len) {
    struct addrinfo hints;
    memset(&hints, 0, sizeof hints);
    // Numeric only: the receiver never asks a name server anything.
    hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV | AI_PASSIVE;
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_DGRAM;
    struct addrinfo* res = nullptr;
    std::string port = std::to_string(opt.port);
    if (getaddrinfo(opt.addr.c_str(), port.c_str(), &hints, &res) != 0 || res == nullptr) {
        fprintf(stderr, "zeb-listen: bad address '%s': not a numeric IPv4 or IPv6 address\n",
                opt.addr.c_str());
        return false;
    }
    memcpy(&ss, res->ai_addr, res->ai_addrlen);
    len = res->ai_addrlen;
    freeaddrinfo(res);
    return true;
}

void set_int_option(int fd, int level, int name, int value) {
    (void)setsockopt(fd, level, name, &value, sizeof value);
}

// The numeric text of an address and its port; IPv4 seen through a dual-stack
// socket is shown as plain IPv4.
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

int open_socket(const listen_options& opt, bool* wildcard) {
    struct sockaddr_storage ss;
    socklen_t len = 0;
    if (!resolve_numeric(opt, ss, len)) return -1;
    int fd = socket(ss.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        fprintf(stderr, "zeb-listen: socket: %s\n", strerror(errno));
        return -1;
    }
    *wildcard = is_wildcard(ss);
    if (ss.ss_family == AF_INET6) {
        // "::" takes IPv4 as well, whatever the system default says.
        if (*wildcard) set_int_option(fd, IPPROTO_IPV6, IPV6_V6ONLY, 0);
        if (*wildcard) set_int_option(fd, IPPROTO_IPV6, IPV6_RECVPKTINFO, 1);
    } else if (*wildcard) {
        set_int_option(fd, IPPROTO_IP, IP_PKTINFO, 1);
    }
    // Room for the bursts at an agent's start (notice, reports, heartbeat).
    set_int_option(fd, SOL_SOCKET, SO_RCVBUF, 1 << 20);
    if (bind(fd, reinterpret_cast<struct sockaddr*>(&ss), len) != 0) {
        int err = errno;
        fprintf(stderr, "zeb-listen: cannot listen on %s port %d: %s\n", opt.addr.c_str(), opt.port,
                strerror(err));
        close(fd);
        return -1;
    }
    struct sockaddr_storage bound;
    socklen_t bound_len = sizeof bound;
    getsockname(fd, reinterpret_cast<struct sockaddr*>(&bound), &bound_len);
    auto [host, port] = address_text(bound, bound_len);
    fprintf(stderr, "zeb-listen: listening on %s port %d\n", host.c_str(), port);
    return fd;
}

bool prepare_frame(frame& f, const char* type, kv_msg& msg) {
    f.len = packet_encode(type, msg, f.bytes);
    return f.len > 0;
}

// Sends f back to p, from the local address p's datagram came to when known.
void send_to_peer(int fd, const frame& f, const peer& p) {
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

void read_local_address(struct msghdr& mh, peer& p) {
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

// Writes the whole line to standard output. A stop signal that interrupts a
// blocked write ends the program instead of waiting for a stalled reader.
enum class write_result { done, stopped, failed };
write_result write_line(const std::string& line) {
    size_t off = 0;
    while (off < line.size()) {
        ssize_t n = write(STDOUT_FILENO, line.data() + off, line.size() - off);
        if (n > 0) {
            off += static_cast<size_t>(n);
        } else if (n < 0 && errno == EINTR) {
            if (g_stop) return write_result::stopped;
        } else {
            return write_result::failed;
        }
    }
    return write_result::done;
}

class receiver {
  public:
    receiver(const listen_options& opt, int fd) : opt_(opt), fd_(fd) {}

    // Reads and handles at most one datagram. False when none was waiting.
    bool handle_one(write_result* out) {
        peer p;
        struct iovec iov = {g_datagram, sizeof g_datagram};
        alignas(struct cmsghdr) char control[256];
        struct msghdr mh;
        memset(&mh, 0, sizeof mh);
        mh.msg_name = &p.addr;
        mh.msg_namelen = sizeof p.addr;
        mh.msg_iov = &iov;
        mh.msg_iovlen = 1;
        mh.msg_control = control;
        mh.msg_controllen = sizeof control;
        // MSG_TRUNC makes the result the datagram's real size.
        ssize_t n = recvmsg(fd_, &mh, MSG_DONTWAIT | MSG_TRUNC);
        if (n < 0) return false;
        p.addr_len = mh.msg_namelen;
        read_local_address(mh, p);

        datagram_info d;
        clock_gettime(CLOCK_REALTIME, &d.at);
        auto [host, port] = address_text(p.addr, p.addr_len);
        d.source = host;
        d.port = port;
        d.size = static_cast<size_t>(n);
        bool truncated = (mh.msg_flags & MSG_TRUNC) != 0 || d.size > sizeof g_datagram;
        size_t len = truncated ? sizeof g_datagram : d.size;

        std::string line;
        g_in.count = 0;
        if (!truncated && packet_decode(g_datagram, static_cast<long>(len), g_in)) {
            bool heartbeat = strcmp(g_in.pairs[0].value, "HTB") == 0;
            if (heartbeat && opt_.ack) send_to_peer(fd_, g_ack, p);
            format_packet(line, d, g_in, opt_.json);
            *out = write_line(line);
            if (heartbeat && opt_.has_cmd) send_command(p, d);
        } else {
            format_undecodable(line, d, undecodable_reason(g_datagram, len, truncated), opt_.json);
            *out = write_line(line);
        }
        return true;
    }

  private:
    void send_command(const peer& p, const datagram_info& d) {
        auto key = std::make_pair(d.source, d.port);
        if (commanded_.count(key) != 0) return;
        if (commanded_.size() >= k_max_agents) {
            if (!full_noted_)
                fprintf(stderr, "zeb-listen: %zu agents seen; no CMD to further ones\n",
                        k_max_agents);
            full_noted_ = true;
            return;
        }
        commanded_.insert(key);
        send_to_peer(fd_, g_cmd, p);
        bool v6 = d.source.find(':') != std::string::npos;
        fprintf(stderr, "zeb-listen: sent CMD to %s%s%s:%d\n", v6 ? "[" : "", d.source.c_str(),
                v6 ? "]" : "", d.port);
    }

    const listen_options& opt_;
    int fd_;
    std::set<std::pair<std::string, int>> commanded_;
    bool full_noted_ = false;
};

void install_stop_signals() {
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = on_stop_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;  // no SA_RESTART: the signal must cut a blocked write short
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
}

// Waits for the socket until the deadline (0: none). The stop signals are
// blocked outside ppoll, so one that comes just before the wait still ends it.
int wait_readable(int fd, double deadline) {
    sigset_t stops, old;
    sigemptyset(&stops);
    sigaddset(&stops, SIGINT);
    sigaddset(&stops, SIGTERM);
    sigprocmask(SIG_BLOCK, &stops, &old);
    int r = 0;
    if (!g_stop) {
        struct pollfd pfd = {fd, POLLIN, 0};
        struct timespec ts;
        struct timespec* tsp = nullptr;
        if (deadline > 0) {
            double left = deadline - mono_seconds();
            if (left < 0) left = 0;
            ts.tv_sec = static_cast<time_t>(left);
            ts.tv_nsec = static_cast<long>((left - std::floor(left)) * 1e9);
            tsp = &ts;
        }
        r = ppoll(&pfd, 1, tsp, &old);
        if (r < 0 && errno == EINTR) r = 0;
    }
    sigprocmask(SIG_SETMASK, &old, nullptr);
    return r;
}

int run(const listen_options& opt) {
    bool wildcard = false;
    socket_fd sock(open_socket(opt, &wildcard));
    if (sock.get() < 0) return 1;

    g_out.count = 0;
    if (opt.request_update) kv_set(g_out, "request_update", "1");
    bool ok = prepare_frame(g_ack, "ACK", g_out);
    g_out.count = 0;
    kv_set(g_out, "cmd", opt.cmd.c_str());
    if (ok && opt.has_cmd) ok = prepare_frame(g_cmd, "CMD", g_out);
    if (!ok) {
        fprintf(stderr, "zeb-listen: cannot build the packets to send\n");
        return 1;
    }

    receiver rx(opt, sock.get());
    double deadline = opt.timeout > 0 ? mono_seconds() + opt.timeout : 0;
    long long handled = 0;
    while (!g_stop) {
        if (deadline > 0 && mono_seconds() >= deadline) break;
        int r = wait_readable(sock.get(), deadline);
        if (r < 0) {
            fprintf(stderr, "zeb-listen: wait: %s\n", strerror(errno));
            return 1;
        }
        if (r == 0) continue;
        write_result w = write_result::done;
        if (!rx.handle_one(&w)) continue;
        if (w == write_result::stopped) break;
        if (w == write_result::failed) {
            fprintf(stderr, "zeb-listen: cannot write output: %s\n", strerror(errno));
            return 1;
        }
        if (opt.count > 0 && ++handled >= opt.count) break;
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    listen_options opt;
    std::string error;
    switch (listen_parse_options(argc, argv, opt, error)) {
        case listen_parse::help:
            fputs(listen_usage(), stdout);
            return 0;
        case listen_parse::error:
            fprintf(stderr, "zeb-listen: %s\n", error.c_str());
            fputs(listen_usage(), stderr);
            return 1;
        case listen_parse::run:
            break;
    }
    install_stop_signals();
    return run(opt);
}
