#include "support/listener.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <regex>

#include "platform/unique_fd.h"
#include "support/addresses.h"

listener::listener(std::vector<std::string> args, const std::string& addr)
    : out_path_(write_temp_file("stdout", "")), addr_(addr) {
    // The shell takes the binary as $0 and the rest as "$@", so arguments with blanks stay whole.
    // exec keeps the process id, so signals sent through proc_ reach the listener and not a shell.
    std::vector<std::string> sh = {
        "-c", "exec \"$0\" \"$@\" >'" + out_path_ + "'", ZEB_LISTEN_BINARY, "-l", addr, "-p", "0"};
    sh.insert(sh.end(), args.begin(), args.end());
    proc_ = std::make_unique<agent_process>(sh, std::vector<std::string>{}, "/bin/sh");
    // Port 0 lets the kernel choose, so this message is the only source of the real port; port_
    // stays 0 when it does not come.
    if (proc_->wait_stderr("listening on ", 3000)) {
        std::smatch m;
        std::string err = proc_->stderr_text();
        if (std::regex_search(err, m, std::regex("listening on \\S+ port (\\d+)")))
            port_ = std::stoi(m[1]);
    }
}

int listener::metrics_port() {
    // A port once found is kept; while it is still 0, each call waits and searches again.
    if (metrics_port_ == 0 && proc_->wait_stderr("serving /metrics on ", 3000)) {
        std::smatch m;
        std::string err = proc_->stderr_text();
        if (std::regex_search(err, m, std::regex("serving /metrics on \\S+ port (\\d+)")))
            metrics_port_ = std::stoi(m[1]);
    }
    return metrics_port_;
}

std::vector<std::string> listener::lines() const {
    std::ifstream f(out_path_);
    std::vector<std::string> out;
    std::string line;
    while (std::getline(f, line)) out.push_back(line);
    return out;
}

std::optional<std::string> listener::wait_line(const std::string& text, int timeout_ms,
                                               size_t from) const {
    double deadline = mono_now() + timeout_ms / 1000.0;
    for (;;) {
        // The file is searched before the clock is checked, so a timeout of 0 still looks once.
        auto all = lines();
        for (size_t i = from; i < all.size(); i++)
            if (all[i].find(text) != std::string::npos) return all[i];
        if (mono_now() >= deadline) return std::nullopt;
        usleep(20000);
    }
}

bool listener::wait_lines(size_t n, int timeout_ms) const {
    double deadline = mono_now() + timeout_ms / 1000.0;
    while (lines().size() < n) {
        if (mono_now() >= deadline) return false;
        usleep(20000);
    }
    return true;
}

std::pair<struct sockaddr_storage, socklen_t> listener::address() const {
    socket_address a = numeric_address(addr_, port_);
    return {a.ss, a.len};
}

namespace {

bool wait_fd(int fd, short events, double deadline) {
    for (;;) {
        // Worked out again each round, so that a poll cut short by a signal does not extend the
        // wait. Less than a millisecond left rounds to 0 and counts as timed out.
        int left = static_cast<int>((deadline - mono_now()) * 1000);
        if (left <= 0) return false;
        struct pollfd p = {fd, events, 0};
        int r = poll(&p, 1, left);
        // An error or hang-up on the socket also ends the wait with true; the caller's next socket
        // call reports it.
        if (r > 0) return true;
        if (r < 0 && errno != EINTR) return false;
    }
}

}  // namespace

unique_fd tcp_connect(const std::string& addr, int port, const std::string& from, int timeout_ms) {
    double deadline = mono_now() + timeout_ms / 1000.0;
    socket_address a = numeric_address(addr, port);
    if (a.len == 0) return unique_fd();
    unique_fd s(socket(a.ss.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!s.valid()) return unique_fd();
    if (!from.empty()) {
        socket_address local = numeric_address(from, 0);
        if (local.len == 0 || bind(s.get(), local.sa(), local.len) != 0) return unique_fd();
    }
    if (connect(s.get(), a.sa(), a.len) != 0) {
        if (errno != EINPROGRESS || !wait_fd(s.get(), POLLOUT, deadline)) return unique_fd();
        int err = 0;
        socklen_t el = sizeof err;
        getsockopt(s.get(), SOL_SOCKET, SO_ERROR, &err, &el);
        if (err != 0) return unique_fd();
    }
    return s;
}

std::optional<http_reply> http_request(const std::string& addr, int port, const std::string& method,
                                       const std::string& target, int timeout_ms,
                                       const std::string& from) {
    double deadline = mono_now() + timeout_ms / 1000.0;
    unique_fd s = tcp_connect(addr, port, from, timeout_ms);
    if (!s.valid()) return std::nullopt;
    socket_address a = numeric_address(addr, port);
    std::string host = a.ss.ss_family == AF_INET6 ? "[" + addr + "]" : addr;
    std::string req = method + " " + target + " HTTP/1.0\r\nHost: " + host + ":" +
                      std::to_string(port) + "\r\nConnection: close\r\n\r\n";
    size_t off = 0;
    while (off < req.size()) {
        ssize_t n = send(s.get(), req.data() + off, req.size() - off, MSG_NOSIGNAL);
        if (n > 0) {
            off += static_cast<size_t>(n);
        } else if (n < 0 && errno == EAGAIN) {
            if (!wait_fd(s.get(), POLLOUT, deadline)) return std::nullopt;
        } else {
            return std::nullopt;
        }
    }
    std::string all;
    char buf[16384];
    for (;;) {
        ssize_t n = recv(s.get(), buf, sizeof buf, 0);
        if (n > 0) {
            all.append(buf, static_cast<size_t>(n));
        } else if (n == 0) {
            break;
        } else if (errno == EAGAIN) {
            if (!wait_fd(s.get(), POLLIN, deadline)) return std::nullopt;
        } else {
            return std::nullopt;
        }
    }
    size_t split = all.find("\r\n\r\n");
    if (split == std::string::npos || all.compare(0, 5, "HTTP/") != 0) return std::nullopt;
    http_reply r;
    r.head = all.substr(0, split);
    r.body = all.substr(split + 4);
    size_t sp = r.head.find(' ');
    if (sp == std::string::npos) return std::nullopt;
    r.status = atoi(r.head.c_str() + sp + 1);
    return r;
}

int free_tcp_port() {
    unique_fd s(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    socket_address a = numeric_address("127.0.0.1", 0);
    if (!s.valid() || bind(s.get(), a.sa(), a.len) != 0) return 0;
    // Replaces the requested port 0 with the one the kernel picked. The socket closes on return,
    // which frees that port for the caller.
    getsockname(s.get(), reinterpret_cast<struct sockaddr*>(&a.ss), &a.len);
    return port_of(a.ss);
}

std::string url_encode(const std::string& text) {
    static const char k_hex[] = "0123456789ABCDEF";
    std::string out;
    // Unsigned, since isalnum and the table index need non-negative values. '/' is 0x2F: the high
    // half gives '2', the low half 'F', so "%2F".
    for (unsigned char c : text) {
        if (isalnum(c)) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += k_hex[c >> 4];
            out += k_hex[c & 15];
        }
    }
    return out;
}

std::optional<std::string> scrape_until(int port,
                                        const std::function<bool(const std::string&)>& pred,
                                        int timeout_ms, const std::string& addr) {
    double deadline = mono_now() + timeout_ms / 1000.0;
    std::string last;
    while (mono_now() < deadline) {
        auto r = http_request(addr, port, "GET", "/metrics", 2000);
        if (r && r->status == 200) {
            last = r->body;
            if (pred(last)) return last;
        }
        usleep(100000);
    }
    ADD_FAILURE() << "not within " << timeout_ms << " ms; last scrape:\n" << last;
    return std::nullopt;
}
