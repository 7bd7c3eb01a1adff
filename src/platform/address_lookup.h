// Name lookups: the agent's one call of getaddrinfo, for the servers at
// start and for the lookups that must not hold up their caller, which run it
// on a detached thread of their own. Such a thread can take as long as the
// resolver's timeouts; it writes only into its slot, which therefore lives
// as long as the process. Threads of the agent's own rather than
// getaddrinfo_a's, which the sanitizers cannot see.
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <span>
#include <string>

// A name gives at most this many addresses: as many as the agent has
// connections.
constexpr int ADDRESS_LOOKUP_MAX = 8;

// host's IPv4 and IPv6 addresses (port 0) in the order the resolver gives
// them, as many as out holds: their number in *count, and 0 or getaddrinfo's
// error code (EAI_NODATA when it gave none of either family). Blocks as long
// as the resolver does; any thread.
int address_lookup(const char* host, std::span<sockaddr_storage> out, int* count);

// True when host is a numeric address, which then goes to out (port 0);
// never asks a name server.
bool address_numeric(const char* host, sockaddr_storage& out);

// One lookup on a thread of its own. The owner fills host, then calls
// address_lookup_start; the thread fills the rest and clears running last.
// All zero at first, so that a table of slots costs no memory until used.
struct address_lookup_slot {
    char host[256] = {};
    sockaddr_storage addr[ADDRESS_LOOKUP_MAX] = {};
    int count = 0;
    int error = 0;                     // as address_lookup returns it
    std::atomic<bool> running{false};  // a thread still works on the slot
};

// Starts the lookup of slot.host on a detached thread, which writes 1 to
// wake_fd (an eventfd that must stay open for the process's life) once it is
// done. False, with the reason in *why, when no thread could start. The slot
// must live as long as the process and not be touched while running.
bool address_lookup_start(address_lookup_slot& slot, int wake_fd, std::string* why);
