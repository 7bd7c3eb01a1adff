// The addresses of a pass's hosts. Numeric addresses are taken at once;
// each name is looked up on a short-lived thread of its own
// (address_lookup.h), which writes into a process-wide slot for the host's
// position and nothing else, so that a lookup that outlives its pass harms
// nobody. Every operation here is for
// the monitor thread only and never blocks; start() starts one thread per
// name not already being looked up.
#pragma once

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <span>

#include "config/config.h"

struct ping_target {
    bool resolved = false;
    sockaddr_storage addr = {};  // AF_INET or AF_INET6
};

// The lookups of one pass: the first address that getaddrinfo gives for
// each host, as the ping command takes it. A name not resolved within
// wait_ms stays unresolved for this pass; its lookup goes on, and the same
// host position is not looked up again while it does.
class name_lookups {
  public:
    // Hosts past the first CFG_MAX_PING_HOSTS are not looked up.
    void start(std::span<const char[256]> hosts, int wait_ms);
    // Takes the lookups that have ended; true once all are in or the wait is
    // over (the targets are then final).
    bool advance();
    // The descriptor that wakes when a lookup ends (in fd) and, in
    // timeout_ms, how long until the wait is over. Returns 0 or 1: whether fd
    // was filled in.
    int watch(pollfd& fd, int& timeout_ms) const;
    // One target for each host, in order.
    std::span<const ping_target> targets() const {
        return std::span<const ping_target>(targets_, static_cast<size_t>(n_));
    }

  private:
    ping_target targets_[CFG_MAX_PING_HOSTS];
    int n_ = 0;
    int64_t deadline_ns_ = 0;
    bool over_ = true;
};
