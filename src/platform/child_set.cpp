#include "platform/child_set.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "platform/clock.h"
#include "platform/plain_command.h"
#include "platform/proc_tree.h"
#include "platform/text_cut.h"
#include "platform/text_file.h"
#include "platform/unique_fd.h"

extern char** environ;

namespace {

// Without a pidfd (a kernel before 5.3) exits are looked for this often.
constexpr int k_exit_tick_ms = 20;
// One read of a child's output in line mode.
constexpr size_t k_chunk = 4096;
// The descendants of one child that are told apart: a shell pipeline or a
// plug-in and its helpers, with room to spare.
constexpr size_t k_tree_max = 32;
// How often a running child's tree is looked at, at most.
constexpr int64_t k_record_ms = 100;

// The pids that the sets own. Held across spawn and registration, so that
// child_reap_strays never sees one of ours unregistered.
std::mutex g_child_lock;
// A function-local static, so it exists before its first use whatever the order of initialisation.
// Callers hold g_child_lock.
std::vector<pid_t>& g_child_pids() {
    static std::vector<pid_t> pids;
    return pids;
}

// Takes no lock itself: the caller must already hold g_child_lock.
bool registered(pid_t pid) {
    const auto& pids = g_child_pids();
    return std::find(pids.begin(), pids.end(), pid) != pids.end();
}

// Takes the lock itself, so it must not be called with g_child_lock held: the mutex is not
// recursive.
void unregister(pid_t pid) {
    std::lock_guard<std::mutex> hold(g_child_lock);
    auto& pids = g_child_pids();
    auto it = std::find(pids.begin(), pids.end(), pid);
    if (it != pids.end()) pids.erase(it);
}

// Owns the two spawn objects; each is destroyed only when its own init succeeded.
class spawn_setup {
  public:
    spawn_setup()
        : actions_error_(posix_spawn_file_actions_init(&actions)),
          attr_error_(posix_spawnattr_init(&attr)) {}
    ~spawn_setup() {
        if (actions_error_ == 0) posix_spawn_file_actions_destroy(&actions);
        if (attr_error_ == 0) posix_spawnattr_destroy(&attr);
    }
    spawn_setup(const spawn_setup&) = delete;
    spawn_setup& operator=(const spawn_setup&) = delete;
    // 0, or the error of the first of the two that failed.
    int error() const { return actions_error_ != 0 ? actions_error_ : attr_error_; }

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;

  private:
    int actions_error_;
    int attr_error_;
};

// Every setup step must succeed: a child with the agent's signal mask, its
// standard input or outside its own group would be worse than none. 0, or
// the error of the first step that failed.
int prepare(spawn_setup& s, const child_spec& spec, int out_fd) {
    sigset_t empty, defaults;
    sigemptyset(&empty);
    sigemptyset(&defaults);
    // Exec keeps ignored signals ignored, so without this a child could inherit the agent's way
    // with them.
    for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGPIPE, SIGCHLD}) sigaddset(&defaults, sig);
    int rc = s.error();
    if (rc == 0)
        rc = posix_spawn_file_actions_addopen(&s.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    // The copy made by dup2 has no close-on-exec flag and survives the exec, while the pipe ends,
    // opened with O_CLOEXEC, do not.
    if (rc == 0) rc = posix_spawn_file_actions_adddup2(&s.actions, out_fd, STDOUT_FILENO);
    if (rc == 0 && spec.stderr_to_null)
        rc = posix_spawn_file_actions_addopen(&s.actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    // Group 0 makes the child the leader of a new group whose id is its own pid; kill_group relies
    // on that.
    if (rc == 0) rc = posix_spawnattr_setpgroup(&s.attr, 0);
    if (rc == 0) rc = posix_spawnattr_setsigmask(&s.attr, &empty);
    if (rc == 0) rc = posix_spawnattr_setsigdefault(&s.attr, &defaults);
    if (rc == 0)
        rc = posix_spawnattr_setflags(
            &s.attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    return rc;
}

// The environment for a program started without the shell: the one the
// shell would give it, or nullptr when that is not the agent's own with at
// most PWD set (then the shell must start it). Under g_child_lock: the copy
// is process-wide.
char* const* shell_environment() {
    const char* pwd = nullptr;
    if (!plain_command_env(environ, &pwd)) return nullptr;
    struct stat named, here;
    if (stat(".", &here) != 0) return nullptr;
    if (pwd != nullptr && pwd[0] == '/' && stat(pwd, &named) == 0 && named.st_dev == here.st_dev &&
        named.st_ino == here.st_ino)
        return environ;
    static char pwd_entry[4 + PATH_MAX] = "PWD=";
    static std::vector<char*> env;
    if (getcwd(pwd_entry + 4, sizeof pwd_entry - 4) == nullptr) return nullptr;
    env.clear();
    for (char** e = environ; *e != nullptr; ++e)
        if (strncmp(*e, "PWD=", 4) != 0) env.push_back(*e);
    env.push_back(pwd_entry);
    env.push_back(nullptr);
    return env.data();
}

// Starts spec.command without the shell when it needs none; false when it
// did not start so (nothing ran: a failed exec leaves no trace).
bool spawn_plain(pid_t* pid, const child_spec& spec, spawn_setup& s) {
    plain_command words;
    if (!plain_command_split(spec.command, words)) return false;
    char* const* envp = shell_environment();
    if (envp == nullptr) return false;
    return posix_spawnp(pid, words.argv[0], &s.actions, &s.attr,
                        const_cast<char* const*>(words.argv), envp) == 0;
}

// Spawns and registers the child under the registry lock; -1 when it did not
// start, with errno telling why.
pid_t spawn_child(const child_spec& spec, int out_fd) {
    spawn_setup s;
    if (int rc = prepare(s, spec, out_fd); rc != 0) {
        errno = rc;
        return -1;
    }
    std::lock_guard<std::mutex> hold(g_child_lock);
    g_child_pids().reserve(g_child_pids().size() + 1);
    pid_t pid = -1;
    int rc = 0;
    const char* shell_line = spec.command != nullptr ? spec.command : spec.shell_command;
    if (spec.command != nullptr && spawn_plain(&pid, spec, s)) {
        // Started directly.
    } else if (shell_line != nullptr) {
        const char* argv[] = {"sh", "-c", shell_line, nullptr};
        rc = posix_spawn(&pid, "/bin/sh", &s.actions, &s.attr, const_cast<char* const*>(argv),
                         environ);
    } else {
        rc = posix_spawnp(&pid, spec.argv[0], &s.actions, &s.attr,
                          const_cast<char* const*>(spec.argv), environ);
    }
    if (rc != 0) {
        errno = rc;
        return -1;
    }
    g_child_pids().push_back(pid);
    return pid;
}

// Milliseconds left until at, held between 0 and 1000000 so that they fit poll's int: at 5000 with
// now 4200 gives 800. A wait cut short by the upper limit just returns early, and the next one
// computes the rest.
int budget_ms(int64_t at, int64_t now) {
    int64_t left = at - now;
    if (left <= 0) return 0;
    return left > 1000000 ? 1000000 : static_cast<int>(left);
}

}  // namespace

// Output arrives in arbitrary cuts: "ab\ncd" delivers "ab\n" and keeps "cd" for the next call or
// flush. An overlong line is delivered in pieces of LINE_SIZE - 1 bytes. A full buffer is emptied
// at once, so there is room for at least one byte on each turn.
void child_line_sink::feed(const char* p, size_t n) {
    std::string_view rest(p, n);
    while (!rest.empty()) {
        size_t take = line_piece_length(rest, LINE_SIZE - 1 - len_);
        memcpy(piece_ + len_, rest.data(), take);
        len_ += take;
        rest.remove_prefix(take);
        if (piece_[len_ - 1] == '\n' || len_ == LINE_SIZE - 1) {
            piece_[len_] = '\0';
            size_t len = len_;
            // Reset before the call, so the sink's state is already in order when line runs.
            len_ = 0;
            line(piece_, len);
        }
    }
}

// Delivers a last line that had no newline; close_output calls it when the output ends.
void child_line_sink::flush() {
    if (len_ == 0) return;
    piece_[len_] = '\0';
    size_t len = len_;
    len_ = 0;
    line(piece_, len);
}

struct child_set::slot {
    pid_t pid = -1;  // -1: the slot is free
    unique_fd out;   // read end of the child's standard output
    unique_fd pidfd;
    char name[64] = "";
    char* buf = nullptr;
    size_t cap = 0;
    child_line_sink* lines = nullptr;
    size_t pipe_size = 65536;  // what the pipe can hold: the most left in it at exit
    int64_t deadline = -1;     // monotonic ms; -1: none
    int64_t give_up = -1;      // after SIGKILL, when to stop waiting
    bool killed = false;
    bool reaped = false;
    bool ready = false;  // the result is complete
    bool taken = false;  // the owner has it; the slot lives on only until the reap
    child_result result;
    // What the child started, as far as it was seen: a deadline or the stop
    // kills these too, wherever they went. Recorded when the set wakes for
    // the child anyway, at most every k_record_ms, and at the kill. Made at
    // the first look and kept for the slot's next children: an array in
    // every slot would make the set's pages resident, used or not.
    std::unique_ptr<proc_ref[]> tree;
    size_t tree_count = 0;
    int64_t next_record = 0;
};

child_set::child_set(const stop_event* stop, int capacity)
    : stop_(stop), capacity_(capacity > 0 ? capacity : 1), slots_(new slot[capacity_]) {
    // Two descriptors per child, one for the stop and k_extra_fds for the caller: within that,
    // wait does not allocate.
    fds_.reserve(2 * static_cast<size_t>(capacity_) + 1 + k_extra_fds);
    fd_slot_.reserve(fds_.capacity());
    chunk_.reset(new char[k_chunk]);
}

child_set::~child_set() {
    // Nobody takes these results: no output goes to a sink that may be gone.
    for (int i = 0; i < capacity_; ++i) {
        slots_[i].out.reset();
        slots_[i].lines = nullptr;
    }
    kill_all();
    int64_t until = clock_mono_ms() + k_kill_grace_ms;
    for (;;) {
        bool waiting = false;
        for (int i = 0; i < capacity_; ++i) {
            const slot& s = slots_[i];
            if (s.pid >= 0 && !s.reaped) waiting = true;
        }
        int64_t now = clock_mono_ms();
        if (!waiting || now >= until) break;
        (void)wait({}, budget_ms(until, now));  // the stop is the reason we are here
    }
    for (int i = 0; i < capacity_; ++i) {
        slot& s = slots_[i];
        if (s.pid >= 0 && !s.reaped) unregister(s.pid);
    }
}

// Null for an id out of range and for a free slot, so the public calls accept -1 or an id already
// given back.
child_set::slot* child_set::find(int id) const {
    if (id < 0 || id >= capacity_ || slots_[id].pid < 0) return nullptr;
    return &slots_[id];
}

int child_set::start_refused(int error) {
    start_error_ = error;
    return -1;
}

int child_set::start(const child_spec& spec) {
    if (stop_ != nullptr && stop_->requested()) return start_refused(ECANCELED);
    if (spec.shell_command == nullptr && spec.command == nullptr &&
        (spec.argv == nullptr || spec.argv[0] == nullptr))
        return start_refused(EINVAL);
    int id = -1;
    for (int i = 0; i < capacity_ && id < 0; ++i)
        if (slots_[i].pid < 0) id = i;
    if (id < 0) return start_refused(EAGAIN);

    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return start_refused(errno);
    unique_fd rd(fds[0]);
    unique_fd wr(fds[1]);
    if (fcntl(rd.get(), F_SETFL, O_NONBLOCK) != 0) return start_refused(errno);
    pid_t pid = spawn_child(spec, wr.get());
    int spawn_error = errno;
    wr.reset();
    if (pid < 0) return start_refused(spawn_error);

    slot& s = slots_[id];
    s = slot{};
    s.pid = pid;
    s.pidfd.reset(static_cast<int>(syscall(SYS_pidfd_open, pid, 0)));
    int size = fcntl(rd.get(), F_GETPIPE_SZ);
    if (size > 0) s.pipe_size = static_cast<size_t>(size);
    s.out = std::move(rd);
    if (spec.name != nullptr) text_cut(s.name, spec.name);
    s.lines = spec.lines;
    if (s.lines == nullptr) {
        s.buf = spec.out;
        s.cap = spec.out != nullptr ? spec.cap : 0;
    }
    int64_t now = clock_mono_ms();
    if (spec.timeout_s > 0) s.deadline = now + spec.timeout_s * int64_t{1000};
    // A child that ends at once is never looked at.
    s.next_record = now + k_record_ms;
    s.result.started = true;
    if (s.lines == nullptr && s.cap == 0) close_output(s);
    return id;
}

void child_set::close_output(slot& s) {
    // A second call does nothing, so the sink is flushed once per child.
    if (!s.out.valid()) return;
    s.out.reset();
    if (s.lines != nullptr) s.lines->flush();
}

// One read when the pipe is readable; after the child's exit, everything that
// it left in the pipe (a grandchild may still be writing: at most what the
// pipe could hold is taken), and then the pipe is closed.
void child_set::read_output(slot& s, bool until_empty) {
    size_t budget = s.pipe_size;
    while (s.out.valid()) {
        ssize_t n;
        if (s.lines != nullptr) {
            n = read(s.out.get(), chunk_.get(), k_chunk);
            if (n > 0) s.lines->feed(chunk_.get(), static_cast<size_t>(n));
        } else {
            n = read(s.out.get(), s.buf + s.result.len, s.cap - s.result.len);
            if (n > 0) s.result.len += static_cast<size_t>(n);
            // Closing on a full buffer also means that read is never asked for 0 bytes, whose
            // result would look like the end of the output.
            if (s.result.len == s.cap) close_output(s);
        }
        if (n < 0 && errno == EINTR) continue;
        // EAGAIN only says that the pipe is empty for now; 0 or another error ends the output.
        if (n == 0 || (n < 0 && errno != EAGAIN)) close_output(s);
        if (n <= 0 || !until_empty) break;
        // With a pipe of 65536 bytes and full reads of 4096 this stops after 16 reads, however
        // fast a grandchild goes on writing.
        if (static_cast<size_t>(n) >= budget) break;
        budget -= static_cast<size_t>(n);
    }
    if (until_empty) close_output(s);
}

void child_set::reap(slot& s) {
    if (s.reaped) return;
    int status = 0;
    pid_t rc = waitpid(s.pid, &status, WNOHANG);
    // Still running, or interrupted: a later wait asks again.
    if (rc == 0 || (rc < 0 && errno == EINTR)) return;
    // ECHILD: someone else reaped it; the status is lost.
    s.reaped = true;
    unregister(s.pid);
    s.pidfd.reset();
    // A child that was given up already has its result, which must not change after the owner may
    // have taken it.
    if (!s.ready) {
        s.result.status = rc == s.pid ? status : -1;
        // Before ready is set, so the owner sees a finished child only with its output complete.
        read_output(s, true);
        s.ready = true;
    }
    if (s.taken) free_slot(s);
}

void child_set::record_tree(slot& s) {
    if (!s.tree) s.tree = std::make_unique_for_overwrite<proc_ref[]>(k_tree_max);
    s.tree_count = proc_descendants(s.pid, {s.tree.get(), k_tree_max}, s.tree_count);
}

void child_set::kill_group(slot& s, int64_t now, bool timeout) {
    if (s.reaped) return;
    // What left the group is killed by its recorded identity; what it
    // started since the last look is found now, while the child still holds
    // it. Once they end, those that were not the child's own come to the
    // agent (a subreaper), which reaps them.
    record_tree(s);
    for (size_t i = 0; i < s.tree_count; ++i) proc_signal(s.tree[i], SIGKILL);
    // The group id is the child's pid, and stays ours until it is reaped.
    kill(-s.pid, SIGKILL);
    if (s.killed) return;
    s.killed = true;
    s.give_up = now + k_kill_grace_ms;
    if (s.ready) return;
    if (timeout)
        s.result.timed_out = true;
    else
        s.result.stopped = true;
}

void child_set::check_times(int64_t now) {
    for (int i = 0; i < capacity_; ++i) {
        slot& s = slots_[i];
        if (s.pid < 0 || s.reaped) continue;
        if (!s.killed && s.deadline >= 0 && now >= s.deadline) kill_group(s, now, true);
        // A child that outlasts even SIGKILL by k_kill_grace_ms is reported without waiting any
        // longer.
        if (s.killed && !s.ready && now >= s.give_up) abandon(i);
    }
}

void child_set::record_trees(int64_t now) {
    for (int i = 0; i < capacity_; ++i) {
        slot& s = slots_[i];
        if (s.pid < 0 || s.reaped || s.killed || now < s.next_record) continue;
        record_tree(s);
        s.next_record = now + k_record_ms;
    }
}

void child_set::free_slot(slot& s) {
    // Assigning a fresh slot also closes whatever descriptors the old one held.
    s = slot{};
}

void child_set::kill_all() {
    int64_t now = clock_mono_ms();
    for (int i = 0; i < capacity_; ++i)
        if (slots_[i].pid >= 0) kill_group(slots_[i], now, false);
}

// Completes the result without an exit status. The slot is left unreaped, so alive still finds the
// name and a later wait can reap the child.
void child_set::abandon(int id) {
    slot* s = find(id);
    if (s == nullptr || s->ready) return;
    close_output(*s);
    s->result.abandoned = true;
    s->result.status = -1;
    s->ready = true;
}

int child_set::wait(std::span<struct pollfd> extra, int timeout_ms) {
    int64_t now = clock_mono_ms();
    if (stop_ != nullptr && !stop_handled_ && stop_->requested()) {
        kill_all();
        stop_handled_ = true;
    }
    check_times(now);

    fds_.clear();
    fd_slot_.clear();
    int budget = timeout_ms;
    auto sooner = [&](int64_t at) {
        int b = budget_ms(at, now);
        if (budget < 0 || b < budget) budget = b;
    };
    bool tick = false;
    for (int i = 0; i < capacity_; ++i) {
        slot& s = slots_[i];
        if (s.pid < 0 || s.reaped) continue;
        if (s.out.valid()) {
            fds_.push_back({s.out.get(), POLLIN, 0});
            fd_slot_.push_back(i);
        }
        if (s.pidfd.valid()) {
            fds_.push_back({s.pidfd.get(), POLLIN, 0});
            fd_slot_.push_back(i);
        } else {
            tick = true;
        }
        if (!s.killed && s.deadline >= 0) sooner(s.deadline);
        if (s.killed && !s.ready) sooner(s.give_up);
    }
    if (tick) sooner(now + k_exit_tick_ms);
    // Once stopped, only the killed children are waited for, and not long.
    if (stop_handled_ && pending() == 0) budget = 0;
    if (stop_ != nullptr && !stop_handled_) {
        fds_.push_back({stop_->fd(), POLLIN, 0});
        fd_slot_.push_back(-1);
    }
    size_t first_extra = fds_.size();
    for (const struct pollfd& p : extra) {
        fds_.push_back({p.fd, p.events, 0});
        fd_slot_.push_back(-2);
    }

    int rc = poll(fds_.data(), fds_.size(), budget);
    int extra_events = 0;
    for (size_t k = 0; rc > 0 && k < first_extra; ++k) {
        if (fds_[k].revents == 0) continue;
        int i = fd_slot_[k];
        if (i < 0) {
            kill_all();
            stop_handled_ = true;
            continue;
        }
        slot& s = slots_[i];
        if (s.pid < 0 || s.reaped) continue;
        if (s.out.valid() && fds_[k].fd == s.out.get())
            read_output(s, false);
        else if (s.pidfd.valid() && fds_[k].fd == s.pidfd.get())
            reap(s);
    }
    for (size_t k = 0; k < extra.size(); ++k) {
        extra[k].revents = rc > 0 ? fds_[first_extra + k].revents : 0;
        if (extra[k].revents != 0) ++extra_events;
    }
    if (tick) {
        for (int i = 0; i < capacity_; ++i) {
            slot& s = slots_[i];
            if (s.pid >= 0 && !s.reaped && !s.pidfd.valid()) reap(s);
        }
    }
    if (stop_ != nullptr && !stop_handled_ && stop_->requested()) {
        kill_all();
        stop_handled_ = true;
    }
    now = clock_mono_ms();
    record_trees(now);
    check_times(now);
    return stop_handled_ ? k_stopped : extra_events;
}

bool child_set::wait_all() {
    // After the stop only the killed children are waited for, briefly.
    while (pending() > 0) (void)wait({}, -1);
    return !stop_handled_;
}

bool child_set::done(int id) const {
    const slot* s = find(id);
    return s != nullptr && s->ready && !s->taken;
}

// Gives each result once; an unknown, unfinished or already taken id yields an empty result.
child_result child_set::take(int id) {
    slot* s = find(id);
    if (s == nullptr || !s->ready || s->taken) return child_result{};
    child_result r = s->result;
    s->taken = true;
    // An unreaped child keeps its slot; reap frees it later because taken is set.
    if (s->reaped) free_slot(*s);
    return r;
}

int child_set::next_done() const {
    for (int i = 0; i < capacity_; ++i)
        if (done(i)) return i;
    return -1;
}

int child_set::pending() const {
    int n = 0;
    for (int i = 0; i < capacity_; ++i)
        if (slots_[i].pid >= 0 && !slots_[i].ready) ++n;
    return n;
}

bool child_set::alive(const char* name) const {
    for (int i = 0; i < capacity_; ++i) {
        const slot& s = slots_[i];
        // start cuts names to 63 characters, so only that many are compared and a longer name
        // still finds its child.
        if (s.pid >= 0 && !s.reaped && strncmp(s.name, name, sizeof s.name - 1) == 0) return true;
    }
    return false;
}

namespace {

// Reaps pid when it has ended and no set owns it.
bool reap_stray(pid_t pid) {
    if (pid <= 0 || registered(pid)) return false;
    siginfo_t info;
    // waitid also returns 0 when the child has not ended; si_pid staying 0 tells that case apart.
    info.si_pid = 0;
    return waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG) == 0 &&
           info.si_pid == pid;
}

}  // namespace

int child_reap_strays() {
    std::lock_guard<std::mutex> hold(g_child_lock);
    int reaped = 0;
    proc_children(getpid(), [&](pid_t pid) {
        if (reap_stray(pid)) ++reaped;
    });
    return reaped;
}
