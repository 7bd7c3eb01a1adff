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

namespace {

// One row of the schedule, in the order of a pass.
struct monitor_slot {
    void (*run)(conn&, const config&);
    int32_t config::*interval;
    int32_t config::*list_count;  // runs only while this list is not empty; null: always
    int64_t next;
};

void run_cpu(conn& c, const config&) {
    plugin_cpu_monitor(c);
}
void run_memory(conn& c, const config&) {
    plugin_memory_monitor(c);
}

}  // namespace

void monitor_thread(monitor_args* args) {
    conn& c = *args->primary;
    const config& cfg = *args->cfg;

    monitor_slot slots[] = {
        {run_cpu, &config::cpu_interval, nullptr, time(nullptr)},
        {run_memory, &config::memory_interval, nullptr, time(nullptr)},
        {plugin_disk_monitor, &config::disk_interval, nullptr, time(nullptr)},
        {plugin_network_monitor, &config::network_interval, nullptr, time(nullptr)},
        {plugin_ping_monitor, &config::ping_interval, &config::ping_host_count, time(nullptr)},
        {plugin_nagios_runner, &config::nagios_interval, &config::nagios_count, time(nullptr)},
    };

    plugin_network_monitor(c, cfg);  // baseline: records counters, sends nothing
    if (!keep_running()) return;

    for (;;) {
        int64_t now = time(nullptr);
        for (monitor_slot& m : slots) {
            if (m.list_count != nullptr && cfg.*m.list_count == 0) continue;
            if (now < m.next) continue;
            m.run(c, cfg);
            m.next = now + cfg.*m.interval;
            // The rest of a pass that is being stopped would only be thrown away.
            if (!keep_running()) return;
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
