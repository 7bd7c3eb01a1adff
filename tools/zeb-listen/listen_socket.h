// zeb-listen's sockets: numeric addresses only (the receiver never asks a
// name server), one owner per descriptor, addresses back to text. Main
// thread; the openers print their own failure to standard error.
#pragma once

#include <sys/socket.h>

#include <string>
#include <utility>

#include "platform/unique_fd.h"

// The datagram socket for the agents' packets, bound to addr and port. A
// wildcard address asks for each datagram's local address (*wildcard is set),
// so that answers can leave from it. Prints "listening on ..." when bound.
unique_fd listen_udp(const std::string& addr, int port, bool* wildcard);

// A listening stream socket for the HTTP server, non-blocking. Prints what
// it serves on when bound.
unique_fd listen_tcp(const std::string& addr, int port, const char* what);

// The numeric text of an address and its port; IPv4 seen through a
// dual-stack socket is shown as plain IPv4. {"?", 0} when it has no text.
std::pair<std::string, int> address_text(const struct sockaddr_storage& ss, socklen_t len);
