#include "core/server_loop.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <span>

#include "core/auth_gate.h"
#include "core/command_queue.h"
#include "core/orphans.h"
#include "core/server_lookups.h"
#include "monitors/monitors.h"
#include "platform/clock.h"
#include "platform/flags.h"
#include "platform/log.h"
#include "protocol/conn.h"
#include "protocol/packet.h"

namespace {

void send_heartbeats(const config& cfg, kv_msg& out) {
    for (int i = 0; i < g_nconns; i++) {
        conn& c = g_conns[i];
        if (c.sock < 0) continue;  // given up (conns_update)
        out.count = 0;
        kv_set_int(out, "acks", c.acks);
        kv_set_dbl(out, "rtt", c.rtt_ms);
        kv_set_int(out, "interval", cfg.interval);
        conn_send(c, "HTB", out);
    }
}

void handle_ack(conn& c, const kv_msg& in) {
    double received = clock_now();
    c.last_ack_ms = clock_mono_ms();
    c.acks++;
    c.rtt_ms = (received - conn_last_send(c)) * 1000.0;
    const char* req = kv_find(in, "request_update");
    if (req != nullptr && strcmp(req, "1") == 0) c.refresh_pending = true;
    zeb_log(LOG_LVL_DEBUG, "ACK rtt=%.1fms", c.rtt_ms);
}

void handle_datagram(conn& c, kv_msg& in, command_queue& commands) {
    // Main thread only; in BSS, only the pages a datagram touches become resident.
    static uint8_t buf[PACKET_MAX];
    struct sockaddr_storage src;
    socklen_t src_len = sizeof src;
    ssize_t n =
        recvfrom(c.sock, buf, sizeof buf, 0, reinterpret_cast<struct sockaddr*>(&src), &src_len);
    if (n <= 0) return;
    if (!conn_from_server(c, src)) return;
    in.count = 0;
    std::string_view text;
    if (!packet_decode({buf, static_cast<size_t>(n)}, in, &text)) return;
    const char* type = kv_find(in, "ID");
    if (type == nullptr || !auth_gate_pass(type, text)) return;
    if (strcmp(type, "ACK") == 0)
        handle_ack(c, in);
    else if (strcmp(type, "CMD") == 0)
        commands.submit(c, in);
    else if (strcmp(type, "UPD") == 0)
        zeb_log(LOG_LVL_INFO, "UPD: update requested (not implemented in C version)");
}

// Milliseconds between heartbeats: the interval, or one second when it is 0
// or less, so that a busy server never makes the agent send more often.
int64_t heartbeat_period_ms(const config& cfg) {
    return cfg.interval > 0 ? static_cast<int64_t>(cfg.interval) * 1000 : 1000;
}

// A server that answered and then fell silent for three heartbeat intervals
// may have moved: its host is looked up, once until it answers again.
void tell_quiet_servers(const config& cfg, server_lookups& lookups, int64_t now) {
    int64_t quiet_ms = 3 * heartbeat_period_ms(cfg);
    for (int i = 0; i < g_nconns; i++) {
        conn& c = g_conns[i];
        if (c.sock < 0 || c.last_ack_ms == 0 || now - c.last_ack_ms < quiet_ms) continue;
        c.last_ack_ms = 0;
        lookups.quiet(c.host, now);
    }
}

// Whatever a server sends, the system information goes out at most this often.
constexpr int64_t k_refresh_gap_ms = 1000;

// The schedule of the loop, on the monotonic clock: a step of the wall clock
// moves no heartbeat.
struct loop_schedule {
    int64_t next_heartbeat;  // due at once when the loop starts
    int64_t next_refresh;    // the start-up report has just gone out
};

// How long the wait may last: until the next heartbeat, the next allowed
// refresh when one is pending, or a server lookup's deadline while one runs.
// Nothing else is due, so an idle agent wakes once a heartbeat; datagrams,
// signals, commands and ended lookups end the wait themselves.
int wait_budget_ms(const loop_schedule& s, bool refresh_pending, int64_t lookup_at, int64_t now) {
    int64_t until = s.next_heartbeat;
    if (refresh_pending && s.next_refresh < until) until = s.next_refresh;
    if (lookup_at >= 0 && lookup_at < until) until = lookup_at;
    int64_t left = until - now;
    if (left < 0) left = 0;
    if (left > INT32_MAX) left = INT32_MAX;
    return static_cast<int>(left);
}

void refresh_if_due(const config& cfg, loop_schedule& s, int64_t now) {
    conn& primary = g_conns[0];
    if (!primary.refresh_pending || now < s.next_refresh) return;
    primary.refresh_pending = false;
    s.next_refresh = now + k_refresh_gap_ms;
    zeb_log(LOG_LVL_INFO, "refreshing info plugins on server request");
    plugin_os_info(primary, cfg);
}

// Waits until a socket is readable, the running command does something, a
// server lookup ends, the budget is spent or a stop signal comes, then
// handles one datagram on each readable connection, in table order. poll,
// unlike select, takes a descriptor of any number (and skips a negative one).
void wait_and_receive(kv_msg& in, command_queue& commands, int lookup_fd, int budget_ms) {
    // The sockets, then the stop signal, the lookups' descriptor and the
    // orphans' signal descriptor.
    struct pollfd fds[CONN_MAX + 3];
    conn* owner[CONN_MAX];
    size_t n = 0;
    for (int i = 0; i < g_nconns; i++) {
        if (g_conns[i].sock < 0) continue;
        owner[n] = &g_conns[i];
        fds[n++] = {g_conns[i].sock, POLLIN, 0};
    }
    size_t sockets = n;
    fds[n++] = {g_stop_signal.fd(), POLLIN, 0};
    fds[n++] = {lookup_fd, POLLIN, 0};
    fds[n++] = {orphans_fd(), POLLIN, 0};
    if (commands.wait(std::span(fds, n), budget_ms) <= 0) return;
    for (size_t i = 0; i < sockets; i++) {
        // An error condition is read too: the receive clears it.
        if (fds[i].revents != 0) handle_datagram(*owner[i], in, commands);
    }
    if (fds[n - 1].revents != 0) orphans_reap();
}

}  // namespace

void server_loop(const config& cfg, kv_msg& out, std::span<const char* const> hosts) {
    // The incoming record is reused for every datagram: it is too big for a
    // fresh local per datagram to be cheap.
    static kv_msg in;
    command_queue commands(cfg);
    int64_t start = clock_mono_ms();
    loop_schedule schedule = {start, start + k_refresh_gap_ms};
    server_lookups lookups(hosts, cfg, start);
    while (g_running.load()) {
        int64_t now = clock_mono_ms();
        if (now >= schedule.next_heartbeat) {
            tell_quiet_servers(cfg, lookups, now);
            send_heartbeats(cfg, out);
            schedule.next_heartbeat = now + heartbeat_period_ms(cfg);
        }
        lookups.advance(now);
        wait_and_receive(
            in, commands, lookups.fd(),
            wait_budget_ms(schedule, g_conns[0].refresh_pending, lookups.next_ms(), now));
        if (!g_running.load()) break;
        commands.advance(out);
        refresh_if_due(cfg, schedule, clock_mono_ms());
    }
    // A stop ends the running command at once, without a reply.
    commands.stop();
}
