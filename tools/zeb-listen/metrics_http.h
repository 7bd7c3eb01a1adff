// The HTTP side of --http: libmicrohttpd without threads of its own, driven
// from the receiver's poll loop, so that a request reads the store between
// two datagrams and nothing needs a lock. It answers GET and HEAD of
// /metrics with the exposition, of "/" and /agent/NAME with the pages
// (page.h), other paths with 404 and other methods with 405.
//
// Clients cannot hold it: a request must have arrived whole (headers and
// body) within 10 s of its connection's accept, however it trickles in; at
// most 4 connections from one address at once; at most 32 in all, and a
// new connection beyond them takes the place of the oldest one still
// waiting for its request, so a scrape gets in while slow clients wait.
// Each connection is also closed after 10 s without progress, and at most 4
// bodies are on their way out at once (a further request gets 503), so slow
// readers cannot pile up copies of a large exposition. Every response
// carries a Content-Security-Policy that allows no script and no other
// origin, and X-Content-Type-Options nosniff; no header carries anything an
// agent sent.
//
// Main thread only; nothing here blocks.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>

#include "listen_socket.h"
#include "prom_store.h"

struct MHD_Daemon;
struct MHD_Connection;

class metrics_http {
  public:
    using log_fn = std::function<void(const std::string&)>;
    // log gets libmicrohttpd's own error lines, without their newline.
    explicit metrics_http(prom_store& store, log_fn log = {})
        : shared_{store, std::move(log), 0, 0, {}} {}

    // Serves on a listening socket from listen_tcp, which it takes over.
    // False, with a line on standard error, when the server cannot start.
    bool start(unique_fd listener);

    // The descriptor to poll for input; -1 before start.
    int poll_fd() const { return poll_fd_; }
    // Milliseconds within which run() is due even without input; -1: none.
    int timeout_ms() const;
    // Accepts, reads, answers and times out what is ready, without waiting.
    void run();

    // A connection as the request deadline sees it.
    struct connection {
        int fd = -1;
        double since = 0;    // monotonic: its accept, or the end of its last request
        bool whole = false;  // its current request has arrived
        bool cut = false;    // shut down by the deadline; libmicrohttpd closes it
    };
    // What the callbacks reach through libmicrohttpd's closure.
    struct shared {
        prom_store& store;
        log_fn log;
        int bodies_out = 0;  // bodies queued and not yet done
        size_t accepted = 0;
        std::map<MHD_Connection*, connection> open;
    };

  private:
    struct daemon_stop {
        void operator()(MHD_Daemon* d) const;
    };
    void cut_late(double now);

    shared shared_;
    std::unique_ptr<MHD_Daemon, daemon_stop> daemon_;
    int poll_fd_ = -1;
};
