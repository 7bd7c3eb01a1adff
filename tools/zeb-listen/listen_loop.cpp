#include "listen_loop.h"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <utility>

#include "listen_auth.h"
#include "listen_reply.h"
#include "listen_socket.h"
#include "metrics_http.h"
#include "platform/clock.h"
#include "prom_store.h"
#include "protocol/kv_msg.h"
#include "protocol/packet.h"
#include "protocol/packet_text.h"

namespace {

// A bound on the agents remembered for --cmd, so a flood of forged sources
// cannot grow the table without end.
constexpr size_t k_max_agents = 4096;

volatile sig_atomic_t g_stop = 0;

// About 270 KB each, and 64 KB for the frames: process-wide, never on the stack.
kv_msg g_in;
kv_msg g_out;
uint8_t g_datagram[PACKET_MAX];
frame g_ack;
frame g_cmd;

void on_stop_signal(int) {
    g_stop = 1;
}

// Writes the whole line to standard output. A stop signal that interrupts a
// blocked write ends the program instead of waiting for a stalled reader.
enum class write_result { done, stopped, failed, refused };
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

// The ACK and CMD to send. Unsigned they never change; signed they carry the
// time of their sending, so they are made afresh for every heartbeat.
bool prepare_frames(const listen_options& opt, const auth_keys* signer) {
    g_out.count = 0;
    if (opt.request_update) kv_set(g_out, "request_update", "1");
    if (signer != nullptr) listen_add_time(g_out);
    bool ok = frame_prepare(g_ack, "ACK", g_out, signer);
    g_out.count = 0;
    kv_set(g_out, "cmd", opt.cmd.c_str());
    if (signer != nullptr) listen_add_time(g_out);
    if (ok && opt.has_cmd) ok = frame_prepare(g_cmd, "CMD", g_out, signer);
    return ok;
}

class receiver {
  public:
    receiver(const listen_options& opt, int fd, prom_store* metrics, listen_auth& auth)
        : opt_(opt), fd_(fd), metrics_(metrics), auth_(auth) {}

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
        peer_read_local(mh, p);

        datagram_info d;
        d.at = clock_now_ts();
        auto [host, port] = address_text(p.addr, p.addr_len);
        d.source = host;
        d.port = port;
        d.size = static_cast<size_t>(n);
        bool truncated = (mh.msg_flags & MSG_TRUNC) != 0 || d.size > sizeof g_datagram;
        size_t len = truncated ? sizeof g_datagram : d.size;

        std::string line;
        g_in.count = 0;
        std::string_view text;
        bool decoded = !truncated && packet_decode({g_datagram, len}, g_in, &text);
        if (metrics_ != nullptr) metrics_->count_datagram(decoded);
        if (decoded && refused(text, d)) {
            *out = write_result::refused;
        } else if (decoded) {
            const char* type = kv_find(g_in, "ID");
            bool heartbeat = type != nullptr && strcmp(type, "HTB") == 0;
            if (heartbeat && auth_.active() && !prepare_frames(opt_, auth_.signer()))
                heartbeat = false;
            if (heartbeat && opt_.ack) peer_send(fd_, g_ack, p);
            format_packet(line, d, g_in, opt_.json);
            *out = write_line(line);
            if (heartbeat && opt_.has_cmd) send_command(p, d);
            if (metrics_ != nullptr) metrics_->ingest(g_in, d.source, d.port, prom_now());
        } else {
            format_undecodable(line, d, undecodable_reason({g_datagram, len}, truncated),
                               opt_.json);
            *out = write_line(line);
        }
        return true;
    }

  private:
    // A datagram that fails the signature checks: counted, told with -v,
    // and otherwise as if it never came.
    bool refused(std::string_view text, const datagram_info& d) {
        if (!auth_.active()) return false;
        const char* type = kv_find(g_in, "ID");
        const char* counted = nullptr;
        const char* why = auth_.judge(type != nullptr ? type : "", text, clock_now(), &counted);
        if (metrics_ != nullptr && (why != nullptr || counted != nullptr))
            metrics_->count_ignored(why != nullptr ? why : counted);
        if (why == nullptr) return false;
        if (opt_.verbose) {
            bool v6 = d.source.find(':') != std::string::npos;
            fprintf(stderr, "zeb-listen: refused %s from %s%s%s:%d: %s\n", type ? type : "",
                    v6 ? "[" : "", d.source.c_str(), v6 ? "]" : "", d.port, why);
        }
        return true;
    }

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
        peer_send(fd_, g_cmd, p);
        bool v6 = d.source.find(':') != std::string::npos;
        fprintf(stderr, "zeb-listen: sent CMD to %s%s%s:%d\n", v6 ? "[" : "", d.source.c_str(),
                v6 ? "]" : "", d.port);
    }

    const listen_options& opt_;
    int fd_;
    prom_store* metrics_;
    listen_auth& auth_;
    std::set<std::pair<std::string, int>> commanded_;
    bool full_noted_ = false;
};

// Waits for the socket or the HTTP server until the deadline (0: none). The
// stop signals are blocked outside ppoll, so one that comes just before the
// wait still ends it. Returns ppoll's result, with 0 for a signal; *datagram
// tells whether the socket is readable.
int wait_ready(int fd, const metrics_http* http, double deadline, bool* datagram) {
    sigset_t stops, old;
    sigemptyset(&stops);
    sigaddset(&stops, SIGINT);
    sigaddset(&stops, SIGTERM);
    sigprocmask(SIG_BLOCK, &stops, &old);
    int r = 0;
    *datagram = false;
    if (!g_stop) {
        struct pollfd pfd[2] = {{fd, POLLIN, 0}, {-1, POLLIN, 0}};
        nfds_t n = 1;
        if (http != nullptr) pfd[n++].fd = http->poll_fd();
        double left = -1;
        if (deadline > 0) left = std::max(0.0, deadline - clock_mono_s());
        int http_ms = http != nullptr ? http->timeout_ms() : -1;
        if (http_ms >= 0 && (left < 0 || http_ms / 1000.0 < left)) left = http_ms / 1000.0;
        struct timespec ts;
        if (left >= 0) {
            ts.tv_sec = static_cast<time_t>(left);
            ts.tv_nsec = static_cast<long>((left - std::floor(left)) * 1e9);
        }
        r = ppoll(pfd, n, left >= 0 ? &ts : nullptr, &old);
        if (r < 0 && errno == EINTR) r = 0;
        *datagram = r > 0 && (pfd[0].revents & POLLIN) != 0;
    }
    sigprocmask(SIG_SETMASK, &old, nullptr);
    return r;
}

enum class drain_end { empty, more, stop, failed };

// Reads datagrams until the socket is empty, so that a burst costs one wait
// rather than one per datagram; at most k_burst at a time, so that under a
// flood the HTTP side and the deadline still get their turn. count (0: no
// bound) ends the run once *handled reaches it.
drain_end drain(receiver& rx, long long count, long long* handled) {
    constexpr int k_burst = 256;
    for (int i = 0; i < k_burst; i++) {
        if (g_stop) return drain_end::stop;
        write_result w = write_result::done;
        if (!rx.handle_one(&w)) return drain_end::empty;
        if (w == write_result::stopped) return drain_end::stop;
        if (w == write_result::failed) return drain_end::failed;
        if (w == write_result::refused) continue;
        if (count > 0 && ++*handled >= count) return drain_end::stop;
    }
    return drain_end::more;
}

void log_metrics_note(const std::string& text) {
    fprintf(stderr, "zeb-listen: %s\n", text.c_str());
}

}  // namespace

void listen_install_stop_signals() {
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = on_stop_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;  // no SA_RESTART: the signal must cut a blocked write short
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
}

int listen_run(const listen_options& opt) {
    // The keys first: a listener that cannot check what it gets does not start.
    listen_auth auth;
    std::string auth_error;
    if (!auth.start(opt, &auth_error)) {
        fprintf(stderr, "zeb-listen: %s\n", auth_error.c_str());
        return 1;
    }
    bool wildcard = false;
    unique_fd sock = listen_udp(opt.addr, opt.port, &wildcard);
    if (!sock.valid()) return 1;

    std::unique_ptr<prom_store> metrics;
    std::unique_ptr<metrics_http> http;
    if (opt.prometheus) {
        unique_fd listener =
            listen_tcp(opt.prometheus_addr, opt.prometheus_port, "serving /metrics on");
        if (!listener.valid()) return 1;
        metrics = std::make_unique<prom_store>(prom_limits{}, log_metrics_note);
        // libmicrohttpd's complaints (a client that left mid-request, say)
        // are about clients, not the receiver: shown only when asked for.
        metrics_http::log_fn http_log;
        if (opt.verbose) http_log = log_metrics_note;
        http = std::make_unique<metrics_http>(*metrics, http_log);
        if (!http->start(std::move(listener))) return 1;
    }

    if (metrics != nullptr && auth.active())
        for (const char* reason : listen_auth::k_reasons) metrics->declare_ignored(reason);
    if (!prepare_frames(opt, auth.signer())) {
        fprintf(stderr, "zeb-listen: cannot build the packets to send\n");
        return 1;
    }

    receiver rx(opt, sock.get(), metrics.get(), auth);
    double deadline = opt.timeout > 0 ? clock_mono_s() + opt.timeout : 0;
    long long handled = 0;
    while (!g_stop) {
        if (deadline > 0 && clock_mono_s() >= deadline) break;
        bool datagram = false;
        int r = wait_ready(sock.get(), http.get(), deadline, &datagram);
        if (r < 0) {
            fprintf(stderr, "zeb-listen: wait: %s\n", strerror(errno));
            return 1;
        }
        // Due after every wait, input or not: timeouts of idle connections.
        if (http != nullptr) http->run();
        if (!datagram) continue;
        drain_end end = drain(rx, opt.count, &handled);
        if (end == drain_end::stop) break;
        if (end == drain_end::failed) {
            fprintf(stderr, "zeb-listen: cannot write output: %s\n", strerror(errno));
            return 1;
        }
    }
    return 0;
}
