// A set of child processes watched in one poll loop: their output pipes,
// their exits (pidfds), their deadlines and a stop event. Every child process
// of the agent is started through one: server commands, df, ping and check
// commands.
//
// Contract:
// - Threads: a set belongs to the thread that made it; only that thread may
//   call its operations. Sets of different threads share nothing but the pid
//   registry (a process-wide mutex, held only while a child is spawned and
//   registered, while it is unregistered, and by child_reap_strays).
// - Blocking: start() never waits for a child; wait() blocks at most for the
//   time it is given; wait_all() until every child has a result or the stop.
//   Nothing here ever waits on a child without a bound.
// - Allocation: the slots and the poll array come from the heap when the set
//   is made; after that only wait() with more than k_extra_fds descriptors of
//   the caller's allocates, and a command started without the shell while
//   the agent's PWD is stale, which keeps one process-wide copy of the
//   environment's pointers. Output goes to the caller's buffer or line sink.
// - Children: each runs in a process group of its own, standard input
//   /dev/null, standard output a pipe to the set, standard error the agent's
//   or /dev/null, default signal handlers and an empty signal mask. A
//   deadline or the stop kills the whole group with SIGKILL, and with it
//   every descendant of the child seen while it ran (looked at whenever the
//   set wakes for it, at most every 100 ms, and at the kill), whatever group
//   or session it moved to. What a child leaves running when it ends by
//   itself is left alone.
// - A child's result is taken when the child itself exits: what is already in
//   its pipe is read, then the pipe is closed, so a grandchild that holds the
//   pipe open delays nothing. A child that outlives SIGKILL (stuck in the
//   kernel) is given up after k_kill_grace_ms: its result comes back with
//   `abandoned` set, and the process stays in the set, watched and reaped
//   when it finally ends; alive() names it meanwhile.
// - Nobody in the process may call wait(-1) or waitpid(-1): it would steal the
//   sets' children. child_reap_strays() is the safe way to reap orphans.
#pragma once

#include <poll.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "platform/line_pieces.h"
#include "platform/stop_event.h"

// Takes a child's output line by line as it arrives, in the pieces of a
// LINE_SIZE line buffer (line_pieces.h). The last piece may lack its '\n'.
// Memory stays constant however long the output is.
class child_line_sink {
  public:
    virtual ~child_line_sink() = default;
    // A NUL-terminated piece of len bytes (1 to LINE_SIZE - 1).
    virtual void line(const char* piece, size_t len) = 0;

    // Splits bytes into pieces; flush() hands out a last unterminated one.
    void feed(const char* p, size_t n);
    void flush();

  private:
    char piece_[LINE_SIZE];
    size_t len_ = 0;
};

struct child_spec {
    const char* shell_command = nullptr;  // run as /bin/sh -c shell_command ...
    // ... or a command line that runs as shell_command would, but without the
    // shell when it is plain words (plain_command.h): the program is looked
    // up in PATH and given the environment the shell would give it. When it
    // cannot be started so, the shell runs the line after all, so that a
    // missing or unusable program fails exactly as it would there (127 or
    // 126, and the shell's message on standard error) ...
    const char* command = nullptr;
    const char* const* argv = nullptr;  // ... or this program, looked up in PATH, no shell
    bool stderr_to_null = false;        // otherwise stderr is the agent's own
    int timeout_s = 0;                  // kill the group after this long; 0 or less: no limit
    const char* name = nullptr;         // the job's name for alive(); cut to 63 bytes
    // Output: either the first `cap` bytes kept in `out`, after which the pipe
    // is closed (a child still writing then gets SIGPIPE) ...
    char* out = nullptr;
    size_t cap = 0;
    // ... or every line handed to this sink (then out and cap are ignored).
    child_line_sink* lines = nullptr;
};

struct child_result {
    bool started = false;    // false: nothing ran, status is meaningless
    int error = 0;           // when not started by child_run: the errno of the failed step
    bool timed_out = false;  // killed because timeout_s passed
    bool stopped = false;    // killed because the stop was requested or kill_all
    bool abandoned = false;  // outlived SIGKILL and was given up; status is -1
    int status = -1;         // wait status as waitpid gives it
    size_t len = 0;          // bytes of standard output stored in out
};

class child_set {
  public:
    static constexpr int k_kill_grace_ms = 500;
    static constexpr size_t k_extra_fds = 16;

    // stop (may be null) is watched by wait(): once requested, every child's
    // group is killed and no new child starts. capacity bounds the children
    // held at once, given-up ones included.
    explicit child_set(const stop_event* stop = nullptr, int capacity = 8);
    // Kills every child's group, waits up to k_kill_grace_ms for them to end
    // and reaps them; one that is still there is left to child_reap_strays.
    // Their output is no longer read, so no line sink is called.
    ~child_set();
    child_set(const child_set&) = delete;
    child_set& operator=(const child_set&) = delete;

    // Starts a child; its id, or -1 when it did not start (no program, no
    // room, the stop was requested, or any spawn step failed), and then
    // start_error() tells why as an errno value.
    int start(const child_spec& spec);
    int start_error() const { return start_error_; }

    // wait()'s answer once the stop has been requested.
    static constexpr int k_stopped = -1;

    // One round: waits up to timeout_ms (-1: no limit besides the children's
    // own deadlines) for output, exits, deadlines, the stop, or one of extra;
    // handles what the children did and copies revents back into extra.
    // Returns the number of extra descriptors with events, or k_stopped once
    // the stop has come (at once, every time after it): a caller that loops
    // until its work is done must end there, as its children are killed.
    [[nodiscard]] int wait(std::span<struct pollfd> extra, int timeout_ms);
    // Waits until every started child has a result; false when the stop was
    // requested meanwhile (the children were killed and have results too).
    bool wait_all();

    // True once the child has a result; take() hands it over and frees the id.
    bool done(int id) const;
    child_result take(int id);
    // The id of some child with a result not yet taken, or -1.
    int next_done() const;
    // Children without a result yet.
    int pending() const;

    // True while a child started under this name has not ended: running, or
    // given up after SIGKILL and not yet reaped.
    bool alive(const char* name) const;
    // Gives up waiting for the child now, as for one that outlived SIGKILL:
    // its result is ready (abandoned, or the real one if it already ended)
    // and the process is reaped whenever it ends. It is not signalled.
    void abandon(int id);
    // Kills the group of every child that has not ended; their results come
    // back with `stopped` set.
    void kill_all();

  private:
    struct slot;
    slot* find(int id) const;
    void reap(slot& s);
    void read_output(slot& s, bool until_empty);
    void close_output(slot& s);
    void kill_group(slot& s, int64_t now, bool timeout);
    void record_tree(slot& s);
    void record_trees(int64_t now);
    void check_times(int64_t now);
    void free_slot(slot& s);

    int start_refused(int error);

    const stop_event* stop_;
    bool stop_handled_ = false;
    int start_error_ = 0;
    int capacity_;
    std::unique_ptr<slot[]> slots_;
    std::vector<struct pollfd> fds_;
    std::vector<int> fd_slot_;       // per fds_ entry: slot index, -1 the stop, -2 extra
    std::unique_ptr<char[]> chunk_;  // one read of output in line mode
};

// Reaps every ended child of this process that no set owns (orphans handed
// to the agent as a subreaper or a process 1), never one of a set's. Any thread may call it; it
// takes the registry lock and reads /proc/self/task/*/children. Returns how many it reaped.
int child_reap_strays();
