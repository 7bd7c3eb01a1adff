#include "monitors/monitor_thread.h"

#include <pthread.h>
#include <signal.h>

#include <cstdint>
#include <ctime>
#include <system_error>

#include "core/flags.h"
#include "core/log.h"
#include "monitors/monitors.h"

stop_event g_monitor_stop;

namespace {

bool keep_running() {
    return g_running.load() && !g_monitor_stop.requested();
}

}  // namespace

void monitor_send(conn& c, kv_msg& msg, const char* plugin) {
    if (g_monitor_stop.requested()) return;
    conn_send(c, "PLG", msg);
    zeb_log(LOG_LVL_DEBUG, "sent %s", plugin);
}

void monitor_thread(monitor_args* args) {
    conn& c = *args->primary;
    const config& cfg = *args->cfg;

    int64_t next_cpu = time(nullptr);
    int64_t next_memory = time(nullptr);
    int64_t next_disk = time(nullptr);
    int64_t next_network = time(nullptr);
    int64_t next_ping = time(nullptr);
    int64_t next_checks = time(nullptr);

    plugin_network_monitor(c, cfg);  // baseline: records counters, sends nothing
    if (!keep_running()) return;

    for (;;) {
        int64_t now = time(nullptr);
        if (now >= next_cpu) {
            plugin_cpu_monitor(c);
            next_cpu = now + cfg.cpu_interval;
        }
        if (now >= next_memory) {
            plugin_memory_monitor(c);
            next_memory = now + cfg.memory_interval;
        }
        if (now >= next_disk) {
            plugin_disk_monitor(c, cfg);
            next_disk = now + cfg.disk_interval;
        }
        if (now >= next_network) {
            plugin_network_monitor(c, cfg);
            next_network = now + cfg.network_interval;
        }
        if (cfg.ping_host_count != 0 && now >= next_ping) {
            plugin_ping_monitor(c, cfg);
            next_ping = now + cfg.ping_interval;
        }
        if (cfg.nagios_count != 0 && now >= next_checks) {
            plugin_nagios_runner(c, cfg);
            next_checks = now + cfg.nagios_interval;
        }
        if (!g_monitor_stop.sleep_ms(1000) || !keep_running()) return;
    }
}

bool monitor_start(std::thread& thread, monitor_args* args) {
    sigset_t block, old;
    sigemptyset(&block);
    sigaddset(&block, SIGTERM);
    sigaddset(&block, SIGINT);
    sigaddset(&block, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &block, &old);
    bool ok = true;
    try {
        thread = std::thread(monitor_thread, args);
    } catch (const std::system_error& e) {
        zeb_log(LOG_LVL_ERROR, "cannot start monitor thread: %s", e.what());
        ok = false;
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    return ok;
}

void monitor_stop(std::thread& thread) {
    if (!thread.joinable()) return;
    g_monitor_stop.request();
    thread.join();
}
