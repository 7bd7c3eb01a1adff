// Server commands ("CMD"), run beside the server loop instead of inside it:
// one at a time, in the order they arrived, with up to k_max_waiting more
// waiting their turn. A reply carries no request id, so order is all that
// ties it to its command; it goes out on the connection the command came on
// when the command ends, unless that connection has been given up meanwhile
// (conns_update). A command of plain words starts without a shell,
// with the same result as through it (child_spec.command).
//
// Contract:
// - Threads: the main thread alone makes the queue and calls its operations.
// - Blocking: only wait() blocks, for at most the time it is given. Nothing
//   waits on a command without a bound; stop() and the destructor kill the
//   running command's process group at once.
// - Allocation: the waiting commands' text (k_max_waiting x 4 KB) and the
//   output buffer come from the heap once, when the queue is made.
#pragma once

#include <poll.h>

#include <memory>
#include <span>

#include "config/config.h"
#include "platform/child_set.h"
#include "protocol/conn.h"
#include "protocol/kv_msg.h"

class command_queue {
  public:
    static constexpr int k_max_waiting = 8;

    explicit command_queue(const config& cfg);
    ~command_queue();  // as stop()
    command_queue(const command_queue&) = delete;
    command_queue& operator=(const command_queue&) = delete;

    // Takes a decoded "CMD" datagram that came on c. Logs INFO "CMD: %s";
    // ignores it with INFO "CMD ignored: server_commands is off" or "CMD
    // ignored: not in server_commands" when the configuration does not allow
    // it, drops it with WARN "CMD dropped: 8 commands already waiting" when
    // the queue is full; otherwise starts it, or queues it behind the
    // running one. A "CMD" without a "cmd" pair does nothing.
    void submit(conn& c, const kv_msg& in);

    // One wait of the loop: the running command's output and exit, its
    // timeout, and the caller's descriptors (revents copied back), up to
    // timeout_ms. Returns the number of the caller's descriptors with events.
    int wait(std::span<struct pollfd> extra, int timeout_ms);

    // When the running command has ended, sends its reply in out (type "HTB",
    // "service" = "command", "msg" = its output cut to 4095 bytes, "OK" when
    // it printed nothing, "timed out after N s" when it was killed at
    // "command_timeout" without output) and starts the next waiting one.
    void advance(kv_msg& out);

    // Kills the running command's whole group and drops every waiting one;
    // no reply is sent for any of them.
    void stop();

  private:
    struct waiting;
    void start_next();

    const config& cfg_;
    std::unique_ptr<waiting[]> waiting_;  // a ring of k_max_waiting
    int first_ = 0;                       // index of the oldest waiting command
    int count_ = 0;                       // waiting commands
    // The running command's output: 4095 bytes and a terminator. It outlives
    // children_, which may still read into it while it reaps a killed child.
    std::unique_ptr<char[]> output_;
    conn* running_conn_ = nullptr;  // where the reply goes; null: nothing runs
    int32_t running_conn_id_ = 0;   // running_conn_'s id when the command came
    int running_ = -1;              // the child's id in children_; -1: it did not start
    child_set children_;
};
