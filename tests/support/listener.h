// Test support: a running zeb-listen on loopback, its output read back, and
// a plain HTTP client for its /metrics and for a Prometheus server. Every
// wait is bounded.
#pragma once

#include <sys/socket.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/fake_server.h"

// The listener's standard output goes to a file: agent_process sends it to
// /dev/null, so a shell in front redirects it and then becomes the listener.
class listener {
  public:
    // Starts zeb-listen -l addr -p 0 with args and waits for its port.
    explicit listener(std::vector<std::string> args, const std::string& addr = "127.0.0.1");

    int port() const { return port_; }
    // The port of /metrics with --prometheus; 0 when it did not say one.
    int metrics_port();
    agent_process& proc() { return *proc_; }

    std::vector<std::string> lines() const;
    // The first line (from index `from`) that contains text, waiting at most timeout_ms.
    std::optional<std::string> wait_line(const std::string& text, int timeout_ms,
                                         size_t from = 0) const;
    bool wait_lines(size_t n, int timeout_ms) const;
    // The listener's own address, to send crafted datagrams to.
    std::pair<struct sockaddr_storage, socklen_t> address() const;

  private:
    std::string out_path_;
    std::string addr_;
    int port_ = 0;
    int metrics_port_ = 0;
    std::unique_ptr<agent_process> proc_;
};

struct http_reply {
    int status = 0;
    std::string head;  // status line and header lines
    std::string body;
};

// One HTTP/1.0 request to addr (127.0.0.1 or ::1) and port, from the
// address from when one is given (another of 127.0.0.0/8, say); nothing when
// no whole answer came within timeout_ms.
std::optional<http_reply> http_request(const std::string& addr, int port, const std::string& method,
                                       const std::string& target, int timeout_ms,
                                       const std::string& from = "");

// GET /metrics from addr and port until pred holds for the body, at most
// timeout_ms; a test failure with the last body when it never did.
std::optional<std::string> scrape_until(int port,
                                        const std::function<bool(const std::string&)>& pred,
                                        int timeout_ms, const std::string& addr = "127.0.0.1");

// A TCP connection to addr and port from the address from ("": any), made
// within timeout_ms; invalid when it was not.
unique_fd tcp_connect(const std::string& addr, int port, const std::string& from, int timeout_ms);

// A TCP port on 127.0.0.1 that was free a moment ago.
int free_tcp_port();

// Text for a URL's query, every byte but letters and digits as %XX.
std::string url_encode(const std::string& text);
