// The HTTP side of --prometheus: libmicrohttpd without threads of its own,
// driven from the receiver's poll loop, so that a scrape reads the store
// between two datagrams and nothing needs a lock. It answers GET and HEAD of
// /metrics with the exposition, "/" with a pointer there, other paths with
// 404 and other methods with 405. At most 32 connections at once, each
// closed after 10 s without progress, and at most 4 expositions on their way
// out at once (a further scrape gets 503), so idle or slow clients cannot pile
// up connections or copies of a large exposition. Main thread only; nothing
// here blocks.
#pragma once

#include <memory>

#include "listen_socket.h"
#include "prom_store.h"

struct MHD_Daemon;

class metrics_http {
  public:
    explicit metrics_http(prom_store& store) : shared_{store} {}

    // Serves on a listening socket from listen_tcp, which it takes over.
    // False, with a line on standard error, when the server cannot start.
    bool start(unique_fd listener);

    // The descriptor to poll for input; -1 before start.
    int poll_fd() const { return poll_fd_; }
    // Milliseconds within which run() is due even without input; -1: none.
    int timeout_ms() const;
    // Accepts, reads, answers and times out what is ready, without waiting.
    void run();

    // What the request handlers reach through libmicrohttpd's closure.
    struct shared {
        prom_store& store;
        int bodies_out = 0;  // expositions queued and not yet done
    };

  private:
    struct daemon_stop {
        void operator()(MHD_Daemon* d) const;
    };
    shared shared_;
    std::unique_ptr<MHD_Daemon, daemon_stop> daemon_;
    int poll_fd_ = -1;
};
