#include "core/server_loop.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <ctime>

#include "core/flags.h"
#include "core/log.h"
#include "monitors/monitors.h"
#include "platform/child.h"
#include "platform/clock.h"
#include "protocol/conn.h"
#include "protocol/packet.h"

namespace {

constexpr size_t k_cmd_output = 4096;

void send_heartbeats(const config& cfg, kv_msg& out) {
    for (int i = 0; i < g_nconns; i++) {
        conn& c = g_conns[i];
        out.count = 0;
        kv_set_int(out, "acks", c.acks);
        kv_set_dbl(out, "rtt", c.rtt_ms);
        kv_set_int(out, "interval", cfg.interval);
        conn_send(c, "HTB", out);
    }
}

// The datagram came from c's own server address and port.
bool from_server(const conn& c, const struct sockaddr_storage& src) {
    if (src.ss_family != c.family) return false;
    if (c.family == AF_INET) {
        const auto& sa = reinterpret_cast<const struct sockaddr_in&>(src);
        struct in_addr want;
        if (inet_pton(AF_INET, c.addr, &want) != 1) return false;
        return memcmp(&sa.sin_addr, &want, sizeof want) == 0 &&
               ntohs(sa.sin_port) == static_cast<uint16_t>(c.port & 0xffff);
    }
    const auto& sa = reinterpret_cast<const struct sockaddr_in6&>(src);
    struct in6_addr want;
    if (inet_pton(AF_INET6, c.addr, &want) != 1) return false;
    return memcmp(&sa.sin6_addr, &want, sizeof want) == 0 &&
           ntohs(sa.sin6_port) == static_cast<uint16_t>(c.port & 0xffff);
}

void handle_ack(conn& c, const kv_msg& in) {
    double received = clock_now();
    c.acks++;
    c.rtt_ms = (received - conn_last_send(c)) * 1000.0;
    const char* req = kv_find(in, "request_update");
    if (req != nullptr && strcmp(req, "1") == 0) c.refresh_pending = true;
    zeb_log(LOG_LVL_DEBUG, "ACK rtt=%.1fms", c.rtt_ms);
}

void handle_cmd(const config& cfg, conn& c, const kv_msg& in, kv_msg& out) {
    if (cfg.server_commands == 0) {
        zeb_log(LOG_LVL_INFO, "CMD ignored: server_commands is off");
        return;
    }
    const char* cmd = kv_find(in, "cmd");
    if (cmd == nullptr) return;
    zeb_log(LOG_LVL_INFO, "CMD: %s", cmd);
    char output[k_cmd_output];
    memset(output, 0, sizeof output);
    child_spec spec;
    spec.shell_command = cmd;
    // The loop waits for the command: a server command is never cut short.
    child_run(spec, output, sizeof output - 1);
    out.count = 0;
    kv_set(out, "service", "command");
    kv_set(out, "msg", output[0] != '\0' ? output : "OK");
    conn_send(c, "HTB", out);
}

void handle_datagram(const config& cfg, conn& c, kv_msg& in, kv_msg& out) {
    // Main thread only; in BSS, only the pages a datagram touches become resident.
    static uint8_t buf[PACKET_MAX];
    struct sockaddr_storage src;
    socklen_t src_len = sizeof src;
    ssize_t n =
        recvfrom(c.sock, buf, sizeof buf, 0, reinterpret_cast<struct sockaddr*>(&src), &src_len);
    if (n <= 0) return;
    if (!from_server(c, src)) return;
    in.count = 0;
    if (!packet_decode(buf, n, in)) return;
    const char* type = kv_find(in, "ID");
    if (type == nullptr) return;
    if (strcmp(type, "ACK") == 0)
        handle_ack(c, in);
    else if (strcmp(type, "CMD") == 0)
        handle_cmd(cfg, c, in, out);
    else if (strcmp(type, "UPD") == 0)
        zeb_log(LOG_LVL_INFO, "UPD: update requested (not implemented in C version)");
}

}  // namespace

void server_loop(const config& cfg, kv_msg& out) {
    // The incoming record is reused for every datagram: it is too big for a
    // fresh local per datagram to be cheap.
    static kv_msg in;
    int64_t last_heartbeat = 0;
    while (g_running.load()) {
        int64_t now = time(nullptr);
        if (now - last_heartbeat >= cfg.interval) {
            send_heartbeats(cfg, out);
            last_heartbeat = now;
        }

        fd_set readable;
        FD_ZERO(&readable);
        int max_fd = -1;
        for (int i = 0; i < g_nconns; i++) {
            if (g_conns[i].sock < 0 || g_conns[i].sock >= FD_SETSIZE) continue;
            FD_SET(g_conns[i].sock, &readable);
            if (g_conns[i].sock > max_fd) max_fd = g_conns[i].sock;
        }
        if (max_fd < 0) {
            sleep(1);
        } else {
            struct timeval tv = {1, 0};
            if (select(max_fd + 1, &readable, nullptr, nullptr, &tv) > 0) {
                for (int i = 0; i < g_nconns; i++) {
                    conn& c = g_conns[i];
                    if (c.sock >= 0 && c.sock < FD_SETSIZE && FD_ISSET(c.sock, &readable))
                        handle_datagram(cfg, c, in, out);
                }
            }
        }

        conn& primary = g_conns[0];
        if (primary.refresh_pending) {
            primary.refresh_pending = false;
            zeb_log(LOG_LVL_INFO, "refreshing info plugins on server request");
            plugin_os_info(primary, cfg);
        }
    }
}
