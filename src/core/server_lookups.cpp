#include "core/server_lookups.h"

#include <netdb.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <string>

#include "platform/address_lookup.h"
#include "platform/log.h"
#include "platform/text_cut.h"
#include "protocol/conn.h"

static_assert(ADDRESS_LOOKUP_MAX == CONN_MAX);

namespace {

// One per host argument, for the life of the process (address_lookup_start);
// constinit keeps them zero in .bss, so no page is written before a lookup.
constinit address_lookup_slot g_slots[CONN_MAX];

// Made at the first lookup and never closed: a thread that ends after the
// loop still writes it, and must never write a descriptor reused since.
int wake_fd() {
    static int fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    return fd;
}

}  // namespace

server_lookups::server_lookups(std::span<const char* const> hosts, const config& cfg,
                               int64_t now_ms)
    : interval_ms_(cfg.resolve_interval > 0 ? int64_t{cfg.resolve_interval} * 1000 : 0) {
    count_ = static_cast<int32_t>(std::min(hosts.size(), static_cast<size_t>(CONN_MAX)));
    for (int32_t i = 0; i < count_; i++) {
        host_state& h = hosts_[i];
        h.name = hosts[i];
        sockaddr_storage ignored;
        h.named = interval_ms_ > 0 && !address_numeric(hosts[i], ignored);
        h.due_ms = now_ms + interval_ms_;
    }
}

void server_lookups::quiet(int32_t host, int64_t now_ms) {
    if (host < 0 || host >= count_ || !hosts_[host].named) return;
    hosts_[host].due_ms = std::min(hosts_[host].due_ms, now_ms);
}

int server_lookups::fd() const {
    return fd_;
}

int64_t server_lookups::next_ms() const {
    int64_t next = -1;
    for (int32_t i = 0; i < count_; i++) {
        const host_state& h = hosts_[i];
        if (!h.busy || h.given_up) continue;
        int64_t at = h.started_ms + k_deadline_ms;
        if (next < 0 || at < next) next = at;
    }
    return next;
}

void server_lookups::fail(int32_t host, const char* why) {
    host_state& h = hosts_[host];
    if (h.failing) return;
    h.failing = true;
    zeb_log(LOG_LVL_WARN, "cannot resolve %s again: %s; its addresses stay", h.name, why);
}

void server_lookups::collect(int32_t host) {
    host_state& h = hosts_[host];
    const address_lookup_slot& s = g_slots[host];
    h.busy = false;
    if (h.given_up) {
        h.given_up = false;
        return;
    }
    if (s.error != 0) return fail(host, gai_strerror(s.error));
    h.failing = false;
    conns_update(host, h.name, std::span(s.addr, static_cast<size_t>(s.count)));
}

void server_lookups::start(int32_t host, int64_t now_ms) {
    host_state& h = hosts_[host];
    h.due_ms = now_ms + interval_ms_;
    fd_ = wake_fd();
    if (fd_ < 0) return fail(host, "no descriptor to hear the answer on");
    text_cut(g_slots[host].host, h.name);
    std::string why;
    if (!address_lookup_start(g_slots[host], fd_, &why)) return fail(host, why.c_str());
    h.busy = true;
    h.started_ms = now_ms;
}

void server_lookups::advance(int64_t now_ms) {
    if (fd_ >= 0) {
        uint64_t drained;
        while (read(fd_, &drained, sizeof drained) > 0) {
        }
    }
    for (int32_t i = 0; i < count_; i++) {
        host_state& h = hosts_[i];
        if (!h.named) continue;
        if (h.busy && !g_slots[i].running.load(std::memory_order_acquire)) collect(i);
        if (h.busy && !h.given_up && now_ms - h.started_ms >= k_deadline_ms) {
            h.given_up = true;
            fail(i, "no answer within 5 s");
        }
        if (!h.busy && now_ms >= h.due_ms) start(i, now_ms);
    }
}
