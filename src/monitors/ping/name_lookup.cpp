#include "monitors/ping/name_lookup.h"

#include <netdb.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <system_error>
#include <thread>

#include "platform/clock.h"
#include "platform/failure_log.h"
#include "platform/text_cut.h"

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
void collect(lookup_slot& s, ping_target* t) {
    if (t != nullptr && s.found) {
        t->addr = s.addr;
        t->resolved = true;
    }
    s.busy = false;
    s.mine = false;
}

failure_log g_lookup_failure;

}  // namespace

void name_lookups::start(std::span<const char[256]> hosts, int wait_ms) {
    n_ = static_cast<int>(std::min(hosts.size(), static_cast<size_t>(CFG_MAX_PING_HOSTS)));
    deadline_ns_ = clock_mono_ns() + static_cast<int64_t>(wait_ms) * 1000000;
    over_ = false;
    for (int i = 0; i < n_; ++i) {
        targets_[i] = ping_target{};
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

bool name_lookups::advance() {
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

int name_lookups::watch(pollfd& fd, int& timeout_ms) const {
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
