#include "core/operator_tools.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <span>
#include <string>
#include <thread>

#include "config/config.h"
#include "config/config_check.h"
#include "core/auth_gate.h"
#include "core/orphans.h"
#include "monitors/checks.h"
#include "monitors/disk/disk.h"
#include "monitors/monitor_thread.h"
#include "monitors/monitors.h"
#include "monitors/ping/ping_report.h"
#include "platform/clock.h"
#include "platform/flags.h"
#include "platform/text_cut.h"
#include "protocol/conn.h"
#include "protocol/packet.h"
#include "protocol/packet_text.h"

namespace {

// Too big for the stack (the shown record alone is about 270 KB): process-wide.
config g_tool_config;
kv_msg g_shown;
conn g_tool_conn;

// Decodes a frame as a server would and prints it as zeb-listen does.
void show_frame(std::span<const uint8_t> frame) {
    datagram_info d;
    d.at = clock_now_ts();
    d.port = 0;
    d.size = frame.size();
    std::string line;
    // The record is shared by all frames and still holds the pairs of the one before.
    g_shown.count = 0;
    if (packet_decode(frame, g_shown))
        format_packet(line, d, g_shown, false);
    else
        format_undecodable(line, d, undecodable_reason(frame, false), false);
    // Written by length and flushed per frame, so that a report appears while later monitors still
    // run, even into a pipe.
    fwrite(line.data(), 1, line.size(), stdout);
    fflush(stdout);
}

}  // namespace

int tool_check_config(const char* config_path) {
    char default_path[512];
    config_default_path(default_path);
    const char* path = config_path != nullptr ? config_path : default_path;
    config_check check;
    check.read(path, config_path != nullptr);

    // What the monitors make of the settings: their clamps and the room of
    // one report.
    const config& cfg = check.settings();
    // The key file first: signing takes one pair of every report's room.
    std::string auth_error;
    if (!auth_start(cfg, path, &auth_error)) check.key_problem("auth_key_file", auth_error);
    check.counts_as("", "auth_window", cfg.auth_window, config_auth_window(cfg));
    check.counts_as("ping_monitor", "count", cfg.ping_count, config_ping_count(cfg));
    check.counts_as("ping_monitor", "timeout", cfg.ping_timeout, config_ping_timeout(cfg));
    check.counts_as("disk_monitor", "timeout", cfg.disk_timeout, config_disk_timeout(cfg));
    check.counts_as("nagios_runner", "parallel", cfg.nagios_parallel, config_checks_parallel(cfg));
    check.fits("ping_monitor", "hosts", cfg.ping_host_count, ping_hosts_that_fit(), "host",
               "hosts");
    check.fits("nagios_runner", "commands", cfg.nagios_count, checks_that_fit(), "check", "checks");
    check.check_commands(getenv("PATH"));
    auto keys = std::make_unique<check_key[]>(CFG_MAX_CHECKS);
    if (checks_keys(cfg, std::span<check_key>(keys.get(), CFG_MAX_CHECKS)) > 0) {
        for (int32_t i = 0; i < cfg.nagios_count && i < CFG_MAX_CHECKS; i++) {
            const check_key& k = keys[i];
            if (k.same_as < 0) continue;
            char text[512];
            checks_shared_key_text(cfg, i, k, text);
            check.entry_problem("nagios_runner", "commands", i, text);
        }
    }

    config_log(cfg);
    return check.report(stderr, path);
}

int tool_test_reports(const char* config_path, const char* agent_name) {
    config& cfg = g_tool_config;
    config_defaults(&cfg);
    char default_path[512];
    config_default_path(default_path);
    const char* path = config_path != nullptr ? config_path : default_path;
    config_load(&cfg, path);
    config_log(cfg);
    // Shown as they would be sent: signed when the agent would sign.
    std::string auth_error;
    if (!auth_start(cfg, path, &auth_error)) {
        fprintf(stderr, "error: %s\n", auth_error.c_str());
        return 1;
    }
    monitors_check_config(cfg);

    conn& c = g_tool_conn;
    c.id = 1;
    text_cut(c.name, agent_name);
    c.sock = -1;
    c.sink = show_frame;

    plugin_os_info(c, cfg);
    // On a thread of its own, so that a stop signal ends the run within a
    // second even when a monitor does not come back.
    monitor_args args = {&c, &cfg};
    std::thread run;
    if (!monitor_start_once(run, &args)) return 1;
    (void)monitor_wait(g_stop_signal);
    if (!monitor_stop(run)) {
        orphans_end();
        fflush(nullptr);
        _exit(1);
    }
    return g_stop_signal.requested() ? 1 : 0;
}
