#include "platform/child.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>

extern char** environ;

namespace {

class unique_fd {
  public:
    unique_fd() = default;
    explicit unique_fd(int fd) : fd_(fd) {}
    ~unique_fd() { reset(); }
    unique_fd(const unique_fd&) = delete;
    unique_fd& operator=(const unique_fd&) = delete;
    int get() const { return fd_; }
    void reset(int fd = -1) {
        if (fd_ >= 0) close(fd_);
        fd_ = fd;
    }

  private:
    int fd_ = -1;
};

long monotonic_ms() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000L + ts.tv_nsec / 1000000L;
}

// Milliseconds left until the deadline for poll(), -1 when there is none.
int wait_budget(long deadline) {
    if (deadline < 0) return -1;
    long left = deadline - monotonic_ms();
    return left > 0 ? static_cast<int>(left) : 0;
}

// Why the wait ended early, or none.
enum class interrupt { none, timeout, stop };

// Waits until fd is readable, the deadline passes or the stop is requested.
interrupt wait_readable(int fd, long deadline, const stop_event* stop, int interval_cap = -1) {
    for (;;) {
        if (stop && stop->requested()) return interrupt::stop;
        int budget = wait_budget(deadline);
        if (deadline >= 0 && budget == 0) return interrupt::timeout;
        if (interval_cap >= 0 && (budget < 0 || budget > interval_cap)) budget = interval_cap;
        struct pollfd p[2] = {{fd, POLLIN, 0}, {stop ? stop->fd() : -1, POLLIN, 0}};
        int rc = poll(p, 2, budget);
        if (rc < 0 && errno != EINTR) return interrupt::none;
        if (rc > 0 && p[0].revents != 0) return interrupt::none;
        if (interval_cap >= 0 && rc == 0) return interrupt::none;
    }
}

class spawn_setup {
  public:
    spawn_setup() {
        posix_spawn_file_actions_init(&actions_);
        posix_spawnattr_init(&attr_);
    }
    ~spawn_setup() {
        posix_spawn_file_actions_destroy(&actions_);
        posix_spawnattr_destroy(&attr_);
    }
    spawn_setup(const spawn_setup&) = delete;
    spawn_setup& operator=(const spawn_setup&) = delete;
    posix_spawn_file_actions_t actions_;
    posix_spawnattr_t attr_;
};

pid_t spawn_child(const child_spec& spec, int out_fd) {
    spawn_setup s;
    posix_spawn_file_actions_adddup2(&s.actions_, out_fd, STDOUT_FILENO);
    if (spec.stderr_to_null)
        posix_spawn_file_actions_addopen(&s.actions_, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    // Own process group, so a kill reaches the shell and all it started; the
    // agent's blocked signals and handlers must not leak into the child.
    sigset_t empty, defaults;
    sigemptyset(&empty);
    sigemptyset(&defaults);
    for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGPIPE, SIGCHLD}) sigaddset(&defaults, sig);
    posix_spawnattr_setpgroup(&s.attr_, 0);
    posix_spawnattr_setsigmask(&s.attr_, &empty);
    posix_spawnattr_setsigdefault(&s.attr_, &defaults);
    posix_spawnattr_setflags(
        &s.attr_, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    pid_t pid = -1;
    int rc;
    if (spec.shell_command != nullptr) {
        const char* argv[] = {"sh", "-c", spec.shell_command, nullptr};
        rc = posix_spawn(&pid, "/bin/sh", &s.actions_, &s.attr_, const_cast<char* const*>(argv),
                         environ);
    } else {
        rc = posix_spawnp(&pid, spec.argv[0], &s.actions_, &s.attr_,
                          const_cast<char* const*>(spec.argv), environ);
    }
    return rc == 0 ? pid : -1;
}

size_t read_output(int fd, char* out, size_t cap, long deadline, const stop_event* stop,
                   interrupt* why) {
    size_t len = 0;
    while (len < cap) {
        *why = wait_readable(fd, deadline, stop);
        if (*why != interrupt::none) break;
        ssize_t n = read(fd, out + len, cap - len);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n <= 0) break;
        len += static_cast<size_t>(n);
    }
    return len;
}

// Waits for the child to end; a pidfd lets the wait watch the stop and the
// deadline too. Returns why it was cut short.
interrupt wait_exit(pid_t pid, long deadline, const stop_event* stop, int* status) {
    if (stop == nullptr && deadline < 0) {
        while (waitpid(pid, status, 0) < 0 && errno == EINTR) {
        }
        return interrupt::none;
    }
    unique_fd pidfd(static_cast<int>(syscall(SYS_pidfd_open, pid, 0)));
    for (;;) {
        if (waitpid(pid, status, WNOHANG) == pid) return interrupt::none;
        // Without a pidfd (old kernel), look again every 20 ms.
        interrupt why = pidfd.get() >= 0 ? wait_readable(pidfd.get(), deadline, stop)
                                         : wait_readable(-1, deadline, stop, 20);
        if (why != interrupt::none) return why;
    }
}

}  // namespace

child_result child_run(const child_spec& spec, char* out, size_t cap) {
    child_result result;
    if (spec.shell_command == nullptr && (spec.argv == nullptr || spec.argv[0] == nullptr))
        return result;
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return result;
    unique_fd rd(fds[0]);
    unique_fd wr(fds[1]);
    pid_t pid = spawn_child(spec, wr.get());
    wr.reset();
    if (pid < 0) return result;
    result.started = true;

    long deadline = spec.timeout_s > 0 ? monotonic_ms() + spec.timeout_s * 1000L : -1;
    interrupt why = interrupt::none;
    result.len = read_output(rd.get(), out, cap, deadline, spec.stop, &why);
    // Unread output is dropped: closing the pipe makes a writer get SIGPIPE.
    rd.reset();
    if (why == interrupt::none) why = wait_exit(pid, deadline, spec.stop, &result.status);
    if (why != interrupt::none) {
        kill(-pid, SIGKILL);
        while (waitpid(pid, &result.status, 0) < 0 && errno == EINTR) {
        }
        result.timed_out = why == interrupt::timeout;
        result.stopped = why == interrupt::stop;
    }
    return result;
}
