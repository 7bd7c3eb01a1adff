#include "platform/stop_event.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

stop_event::stop_event() {
    fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

stop_event::~stop_event() {
    if (fd_ >= 0) close(fd_);
}

void stop_event::request() {
    flag_.store(true);
    if (fd_ >= 0) {
        uint64_t one = 1;
        ssize_t rc = write(fd_, &one, sizeof one);
        (void)rc;
    }
}

bool stop_event::sleep_ms(int ms) const {
    struct timespec start;
    clock_gettime(CLOCK_MONOTONIC, &start);
    for (;;) {
        if (requested()) return false;
        struct timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        long elapsed = (now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1000000;
        if (elapsed >= ms) return true;
        struct pollfd p = {fd_, POLLIN, 0};
        int rc = poll(&p, fd_ >= 0 ? 1 : 0, static_cast<int>(ms - elapsed));
        if (rc < 0 && errno != EINTR) return !requested();
    }
}

void stop_event::reset() {
    flag_.store(false);
    if (fd_ >= 0) {
        uint64_t v;
        ssize_t rc = read(fd_, &v, sizeof v);
        (void)rc;
    }
}
