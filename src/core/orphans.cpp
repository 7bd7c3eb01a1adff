#include "core/orphans.h"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>

#include "platform/child_set.h"
#include "platform/log.h"
#include "platform/proc_tree.h"
#include "platform/unique_fd.h"

namespace {

unique_fd g_sigchld;

// Long enough for SIGKILL to take effect on a loaded machine; a process
// stuck in the kernel does not end sooner by waiting longer.
constexpr int k_end_budget_ms = 1000;

}  // namespace

void orphans_init() {
    if (g_sigchld.valid()) return;
    (void)prctl(PR_SET_CHILD_SUBREAPER, 1);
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

void orphans_end() {
    int left = proc_kill_descendants(k_end_budget_ms);
    if (left > 0) zeb_log(LOG_LVL_WARN, "%d descendants did not end", left);
}
