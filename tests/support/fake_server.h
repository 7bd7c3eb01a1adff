// Test support: a fake monitoring server on loopback that decodes every
// datagram with the agent's own decoder, and a handle on a running agent.
// Every wait is bounded by a timeout.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/types.h>

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/unique_fd.h"
#include "support/files.h"
#include "support/records.h"

struct received_packet {
    std::string type;  // "HTB", "PLG", ...
    kv_list pairs;     // payload pairs in order (without the "ID" pair)
    struct sockaddr_storage from;
    socklen_t from_len = 0;
    double at = 0;    // monotonic seconds when it arrived
    size_t size = 0;  // datagram size
    std::string raw;  // the datagram's bytes

    // The first value for key, or "" when absent.
    std::string get(const std::string& key) const { return kv_get(pairs, key); }
    bool has(const std::string& key) const { return kv_has(pairs, key); }
    // The "plugin" value, or "".
    std::string plugin() const { return get("plugin"); }
};

// A predicate for the reports ("PLG") of the plugin.
inline std::function<bool(const received_packet&)> report_of(const std::string& plugin) {
    return [plugin](const received_packet& p) { return p.type == "PLG" && p.plugin() == plugin; };
}

class fake_server {
  public:
    // Binds a UDP socket on addr ("127.0.0.1" or "::1") and port (0: any free
    // port) and starts a receiving thread.
    explicit fake_server(const std::string& addr = "127.0.0.1", int port = 0);
    ~fake_server();
    fake_server(const fake_server&) = delete;
    fake_server& operator=(const fake_server&) = delete;

    int port() const { return port_; }
    // Answer every "HTB" with an "ACK" carrying these pairs (off by default).
    void set_auto_ack(bool on, kv_list extra = {});

    // All packets so far, in arrival order.
    std::vector<received_packet> packets() const;
    size_t count(const std::string& type, const std::string& plugin = "") const;
    // Waits until a packet that matches arrives (or has arrived, counting from
    // index `from_index`), at most timeout_ms.
    std::optional<received_packet> wait_for(const std::function<bool(const received_packet&)>& pred,
                                            int timeout_ms, size_t from_index = 0);
    std::optional<received_packet> wait_type(const std::string& type, int timeout_ms,
                                             const std::string& plugin = "", size_t from_index = 0);
    // Waits until at least n packets (of any type) have come.
    bool wait_count(size_t n, int timeout_ms);
    // The packets that match, from index `from_index` on, in arrival order.
    std::vector<received_packet> matching(const std::function<bool(const received_packet&)>& pred,
                                          size_t from_index = 0) const;
    // Waits until n packets that match have come, counting from index
    // `from_index`, at most timeout_ms.
    bool wait_matching(const std::function<bool(const received_packet&)>& pred, size_t n,
                       int timeout_ms, size_t from_index = 0);
    // The same for reports ("PLG") of the plugin.
    bool wait_reports(const std::string& plugin, size_t n, int timeout_ms) {
        return wait_matching(report_of(plugin), n, timeout_ms);
    }

    // Sends a packet of the given type with the given pairs to dest.
    void send(const std::string& type, const kv_list& pairs, const struct sockaddr_storage& dest,
              socklen_t dest_len);
    void reply(const received_packet& to, const std::string& type, const kv_list& pairs) {
        send(type, pairs, to.from, to.from_len);
    }
    // Sends raw bytes to dest.
    void send_raw(const void* data, size_t len, const struct sockaddr_storage& dest,
                  socklen_t dest_len);
    int fd() const { return fd_.get(); }

  private:
    void receive_loop();

    unique_fd fd_;
    int port_ = 0;
    bool auto_ack_ = false;
    kv_list ack_extra_;
    std::vector<received_packet> packets_;
    mutable std::mutex mu_;
    std::condition_variable cv_;
    bool stop_ = false;
    std::thread thread_;
};

// A server on 127.0.0.1 and one on ::1 with the same port, as the agent uses
// one port for every server address.
struct server_pair {
    std::unique_ptr<fake_server> v4, v6;
    server_pair();
    bool ok() const { return v6 != nullptr; }
};

// A heartbeat (not a notice or a command reply).
inline bool is_heartbeat(const received_packet& p) {
    return p.type == "HTB" && p.has("rtt");
}
// The notice of a stop.
inline bool is_shutdown(const received_packet& p) {
    return p.type == "HTB" && p.get("shutdown") == "1";
}
// The largest gap between heartbeats that arrived from `from` to `to`
// (monotonic seconds), the edges included.
double largest_heartbeat_gap(const std::vector<received_packet>& packets, double from, double to);

// Encodes a frame the way a server would (compress2 of the "k=v;..." text).
std::string fake_encode(const std::string& type, const kv_list& pairs);
// Same, with the payload text given directly.
std::string fake_encode_text(const std::string& type, const std::string& text);

// A running zeb process with its standard error captured to a file.
class agent_process {
  public:
    // Starts program (default: the built zeb) with args; extra environment
    // entries "K=V" are added (or override), "-K" removes K. stdout goes to a file.
    explicit agent_process(const std::vector<std::string>& args,
                           const std::vector<std::string>& env = {},
                           const std::string& program = "");
    ~agent_process();  // kills (SIGKILL) and reaps when still running
    agent_process(const agent_process&) = delete;
    agent_process& operator=(const agent_process&) = delete;

    pid_t pid() const { return pid_; }
    void signal(int sig) const;
    // Waits for the process to end; the wait status, or nothing on timeout.
    std::optional<int> wait_exit(int timeout_ms);
    // Exit code when it exited normally, -1 otherwise (after wait_exit).
    static int exit_code(int status);
    // What it wrote to standard error and standard output so far.
    std::string stderr_text() const;
    std::string stdout_text() const;
    // Waits until its standard error contains text.
    bool wait_stderr(const std::string& text, int timeout_ms) const;

  private:
    pid_t pid_ = -1;
    bool reaped_ = false;
    std::string err_path_;
    std::string out_path_;
};

// A host name that fails to resolve without any DNS query (label > 63 chars).
std::string unresolvable_host();
// Why the ping command cannot measure a round trip to addr (a loopback
// address) here, or "".
std::string ping_unavailable(const std::string& addr);
// True when pid no longer runs. A zombie counts as gone: a process that is
// not our child (a daemon, a grandchild) is reaped by whoever adopted it.
bool process_gone(pid_t pid);
// Waits up to timeout_ms for a process id written into path; 0 when none came.
pid_t wait_pid_file(const std::string& path, int timeout_ms);
// Every running process but this one whose command line holds arg as one
// word, such as a daemon started with a test's own configuration path.
std::vector<pid_t> processes_with_arg(const std::string& arg);
// Kills (SIGKILL) every one of them.
void kill_processes_with_arg(const std::string& arg);
// Kills them when it goes, so that no daemon of a test outlives it whatever
// the test's outcome.
struct daemon_reaper {
    std::string arg;
    ~daemon_reaper() { kill_processes_with_arg(arg); }
};
// Monotonic seconds.
double mono_now();
