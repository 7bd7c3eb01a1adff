#include "monitors/ping/name_lookup.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <string>

#include "platform/address_lookup.h"
#include "platform/clock.h"
#include "platform/failure_log.h"
#include "platform/text_cut.h"

namespace {

// One lookup per host position; the slot outlives any pass that gave up
// waiting for its thread.
struct lookup_slot {
    address_lookup_slot lookup;
    bool busy = false;  // a thread was started and not yet collected
    bool mine = false;  // started for the pass under way
};

// constinit keeps them zero in .bss, so no page is written before a lookup.
constinit lookup_slot g_lookups[CFG_MAX_PING_HOSTS];

// Written once by every lookup thread as it ends, so that the monitor
// thread can sleep until one does.
int lookup_wake_fd() {
    static int fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    return fd;
}

// Frees a slot whose thread has ended; its first address goes to t when t
// is given.
void collect(lookup_slot& s, ping_target* t) {
    if (t != nullptr && s.lookup.error == 0) {
        t->addr = s.lookup.addr[0];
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
            if (s.lookup.running.load(std::memory_order_acquire)) continue;
            collect(s, nullptr);
        }
        if (address_numeric(hosts[i], targets_[i].addr)) {
            targets_[i].resolved = true;
            continue;
        }
        text_cut(s.lookup.host, hosts[i]);
        std::string why;
        if (!address_lookup_start(s.lookup, lookup_wake_fd(), &why)) {
            g_lookup_failure.failed("ping: cannot start a name lookup: %s", why.c_str());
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
        if (!s.lookup.running.load(std::memory_order_acquire))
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
