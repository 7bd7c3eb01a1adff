// zeb-listen's sockets: numeric addresses only (the receiver never asks a
// name server), one owner per descriptor, addresses back to text. Main
// thread; the openers print their own failure to standard error.
#pragma once

#include <sys/socket.h>

#include <string>
#include <utility>

// One open descriptor, closed when the owner goes.
class socket_owner {
  public:
    socket_owner() = default;
    explicit socket_owner(int fd) : fd_(fd) {}
    ~socket_owner() { reset(); }
    socket_owner(socket_owner&& other) noexcept : fd_(other.release()) {}
    socket_owner& operator=(socket_owner&& other) noexcept {
        if (this != &other) {
            reset();
            fd_ = other.release();
        }
        return *this;
    }
    socket_owner(const socket_owner&) = delete;
    socket_owner& operator=(const socket_owner&) = delete;

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    // Hands the descriptor to a new owner, which must close it.
    int release() {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }
    void reset();

  private:
    int fd_ = -1;
};

// The datagram socket for the agents' packets, bound to addr and port. A
// wildcard address asks for each datagram's local address (*wildcard is set),
// so that answers can leave from it. Prints "listening on ..." when bound.
socket_owner listen_udp(const std::string& addr, int port, bool* wildcard);

// A listening stream socket for the HTTP server, non-blocking. Prints what
// it serves on when bound.
socket_owner listen_tcp(const std::string& addr, int port, const char* what);

// The numeric text of an address and its port; IPv4 seen through a
// dual-stack socket is shown as plain IPv4. {"?", 0} when it has no text.
std::pair<std::string, int> address_text(const struct sockaddr_storage& ss, socklen_t len);
