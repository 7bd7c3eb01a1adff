/*
 * Runs a function on a short-lived thread that has first moved into new namespaces, and reports as
 * text what the kernel refused. set_up_network belongs inside that function, where its socket and
 * the network sysctl paths refer to the thread's own network namespace.
 */
#include "support/namespaces.h"

#include <errno.h>
#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <thread>

namespace {

bool loopback_up() {
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0) return false;
    struct ifreq ifr = {};
    snprintf(ifr.ifr_name, sizeof ifr.ifr_name, "lo");
    // The current flags are read first, so that writing them back with IFF_UP added leaves the
    // others as they were.
    bool ok = ioctl(s, SIOCGIFFLAGS, &ifr) == 0;
    ifr.ifr_flags |= IFF_UP;
    ok = ok && ioctl(s, SIOCSIFFLAGS, &ifr) == 0;
    close(s);
    return ok;
}

bool write_file(const char* path, const char* text) {
    int fd = open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    // A short write counts as failure, since a sysctl value has to arrive in one piece.
    bool ok = write(fd, text, strlen(text)) == static_cast<ssize_t>(strlen(text));
    close(fd);
    return ok;
}

}  // namespace

std::string in_namespaces(int flags, const std::function<void()>& fn) {
    std::string why;
    std::thread t([&] {
        if (unshare(flags) != 0) {
            why = std::string("the kernel refuses new namespaces: ") + strerror(errno);
            return;
        }
        // A new mount namespace still shares propagation with the machine's:
        // made private first, so that nothing mounted here reaches it.
        if ((flags & CLONE_NEWNS) != 0 &&
            mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
            why = std::string("mounts cannot be made private: ") + strerror(errno);
            return;
        }
        fn();
    });
    // The thread uses why and fn by reference, so it must end before why is read or this function
    // returns.
    t.join();
    return why;
}

std::string set_up_network(const sysctl_list& sysctls) {
    if (!loopback_up()) return "loopback stays down";
    // Entries are written in list order up to the first failure; those already written stay set.
    for (const auto& [path, value] : sysctls)
        if (!write_file(path, value)) return std::string("cannot set ") + path;
    return "";
}
