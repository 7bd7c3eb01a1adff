#include "platform/stop_event.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "platform/clock.h"

stop_event::stop_event() : fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

void stop_event::request() {
    flag_.store(true);
    if (fd_.valid()) {
        uint64_t one = 1;
        ssize_t rc = write(fd_.get(), &one, sizeof one);
        (void)rc;
    }
}

bool stop_event::sleep_ms(int ms) const {
    int64_t start = clock_mono_ns();
    for (;;) {
        if (requested()) return false;
        int64_t elapsed = (clock_mono_ns() - start) / 1000000;
        if (elapsed >= ms) return true;
        struct pollfd p = {fd_.get(), POLLIN, 0};
        int rc = poll(&p, fd_.valid() ? 1 : 0, static_cast<int>(ms - elapsed));
        if (rc < 0 && errno != EINTR) return !requested();
    }
}

void stop_event::reset() {
    flag_.store(false);
    if (fd_.valid()) {
        uint64_t v;
        ssize_t rc = read(fd_.get(), &v, sizeof v);
        (void)rc;
    }
}
