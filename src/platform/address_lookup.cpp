#include "platform/address_lookup.h"

#include <netdb.h>
#include <unistd.h>

#include <cstring>
#include <system_error>
#include <thread>

namespace {

int lookup(const char* host, int flags, std::span<sockaddr_storage> out, int* count) {
    *count = 0;
    addrinfo hints = {};
    hints.ai_flags = flags;
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_DGRAM;
    hints.ai_protocol = IPPROTO_UDP;
    addrinfo* list = nullptr;
    int error = getaddrinfo(host, nullptr, &hints, &list);
    if (error != 0) return error;
    for (addrinfo* ai = list; ai != nullptr && static_cast<size_t>(*count) < out.size();
         ai = ai->ai_next) {
        if ((ai->ai_family != AF_INET && ai->ai_family != AF_INET6) ||
            ai->ai_addrlen > sizeof out[0])
            continue;
        out[*count] = {};
        memcpy(&out[*count], ai->ai_addr, ai->ai_addrlen);
        ++*count;
    }
    freeaddrinfo(list);
    return *count > 0 ? 0 : EAI_NODATA;
}

void lookup_thread(address_lookup_slot* s, int wake_fd) {
    s->error = address_lookup(s->host, s->addr, &s->count);
    s->running.store(false, std::memory_order_release);
    uint64_t one = 1;
    (void)!write(wake_fd, &one, sizeof one);
}

}  // namespace

int address_lookup(const char* host, std::span<sockaddr_storage> out, int* count) {
    return lookup(host, 0, out, count);
}

bool address_numeric(const char* host, sockaddr_storage& out) {
    int count = 0;
    return lookup(host, AI_NUMERICHOST, std::span(&out, 1), &count) == 0;
}

bool address_lookup_start(address_lookup_slot& slot, int wake_fd, std::string* why) {
    slot.running.store(true, std::memory_order_relaxed);
    try {
        std::thread(lookup_thread, &slot, wake_fd).detach();
    } catch (const std::system_error& e) {
        slot.running.store(false, std::memory_order_relaxed);
        *why = e.what();
        return false;
    }
    return true;
}
