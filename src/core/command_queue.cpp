#include "core/command_queue.h"

#include <cstdio>
#include <cstring>

#include "platform/failure_log.h"
#include "platform/log.h"
#include "platform/text_cut.h"

namespace {

// One runs; the rest of the room is for commands that outlived SIGKILL and
// are still to be reaped, so that one of them does not block the queue.
constexpr int k_children = 4;

bool listed(const config& cfg, const char* cmd) {
    for (int32_t i = 0; i < cfg.server_command_count; i++)
        if (strcmp(cfg.server_command_list[i], cmd) == 0) return true;
    return false;
}

}  // namespace

struct command_queue::waiting {
    conn* c = nullptr;
    int32_t conn_id = 0;  // c's id when the command came
    char cmd[KV_VALUE_SIZE] = "";
};

command_queue::command_queue(const config& cfg)
    : cfg_(cfg),
      waiting_(std::make_unique<waiting[]>(k_max_waiting)),
      output_(std::make_unique<char[]>(KV_VALUE_SIZE)),
      children_(nullptr, k_children) {}

command_queue::~command_queue() {
    stop();
}

void command_queue::submit(conn& c, const kv_msg& in) {
    if (cfg_.server_commands == 0) {
        zeb_log(LOG_LVL_INFO, "CMD ignored: server_commands is off");
        return;
    }
    const char* cmd = kv_find(in, "cmd");
    if (cmd == nullptr) return;
    zeb_log(LOG_LVL_INFO, "CMD: %s", cmd);
    if (cfg_.server_commands_listed && !listed(cfg_, cmd)) {
        zeb_log(LOG_LVL_INFO, "CMD ignored: not in server_commands");
        return;
    }
    if (count_ == k_max_waiting) {
        zeb_log(LOG_LVL_WARN, "CMD dropped: %d commands already waiting", k_max_waiting);
        return;
    }
    waiting& w = waiting_[(first_ + count_) % k_max_waiting];
    w.c = &c;
    w.conn_id = c.id;
    text_cut(w.cmd, cmd);
    count_++;
    if (running_ < 0) start_next();
}

void command_queue::start_next() {
    if (running_ >= 0 || count_ == 0) return;
    waiting& w = waiting_[first_];
    first_ = (first_ + 1) % k_max_waiting;
    count_--;
    memset(output_.get(), 0, KV_VALUE_SIZE);
    child_spec spec;
    spec.command = w.cmd;
    spec.timeout_s = cfg_.command_timeout;
    spec.name = "server command";
    spec.out = output_.get();
    spec.cap = KV_VALUE_SIZE - 1;
    running_conn_ = w.c;
    running_conn_id_ = w.conn_id;
    running_ = children_.start(spec);
    static failure_log start_failure;
    if (running_ >= 0) {
        start_failure.worked();
        return;
    }
    const char* why = strerror(children_.start_error());
    start_failure.failed("cannot start command: %s", why);
    // The server is told why; "OK" would say that the command ran.
    snprintf(output_.get(), KV_VALUE_SIZE, "cannot start command: %s", why);
}

int command_queue::wait(std::span<struct pollfd> extra, int timeout_ms) {
    return children_.wait(extra, timeout_ms);
}

void command_queue::advance(kv_msg& out) {
    // A command that did not start is answered at once with the reason; so
    // is each that follows and fails too.
    while (running_conn_ != nullptr && (running_ < 0 || children_.done(running_))) {
        child_result r = running_ >= 0 ? children_.take(running_) : child_result{};
        const char* msg = output_[0] != '\0' ? output_.get() : "OK";
        char timed_out[48];
        if (r.timed_out && output_[0] == '\0') {
            snprintf(timed_out, sizeof timed_out, "timed out after %d s", cfg_.command_timeout);
            msg = timed_out;
        }
        out.count = 0;
        kv_set(out, "service", "command");
        kv_set_text(out, "msg", msg);
        // The entry may serve another connection by now (conns_update).
        if (running_conn_->id == running_conn_id_) conn_send(*running_conn_, "HTB", out);
        running_ = -1;
        running_conn_ = nullptr;
        start_next();
    }
}

void command_queue::stop() {
    count_ = 0;
    running_ = -1;
    running_conn_ = nullptr;
    children_.kill_all();
}
