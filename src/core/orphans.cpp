#include "core/orphans.h"

#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>

#include "platform/child_set.h"
#include "platform/unique_fd.h"

namespace {

unique_fd g_sigchld;

}  // namespace

void orphans_init() {
    if (getpid() != 1 || g_sigchld.valid()) return;
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGCHLD);
    sigprocmask(SIG_BLOCK, &set, nullptr);
    g_sigchld.reset(signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC));
    // Orphans that ended before the descriptor existed.
    child_reap_strays();
}

int orphans_fd() {
    return g_sigchld.get();
}

void orphans_reap() {
    if (!g_sigchld.valid()) return;
    // Drained first: a child that ends during the reap makes it readable again.
    struct signalfd_siginfo info[8];
    while (read(g_sigchld.get(), info, sizeof info) > 0) {
    }
    child_reap_strays();
}
