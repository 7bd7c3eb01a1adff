#include "monitors/monitor_thread.h"

#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <system_error>

#include "monitors/checks.h"
#include "monitors/disk/disk.h"
#include "monitors/monitors.h"
#include "monitors/ping/ping.h"
#include "platform/clock.h"
#include "platform/flags.h"
#include "platform/log.h"

stop_event g_monitor_stop;

namespace {

// Descriptors that one job may ask the thread to watch besides its children.
constexpr size_t k_job_fds = 4;

}  // namespace

void monitor_send(conn& c, kv_msg& msg, const char* plugin, const stop_event& stop) {
    if (stop.requested()) return;
    conn_send(c, "PLG", msg);
    zeb_log(LOG_LVL_DEBUG, "sent %s", plugin);
}

bool monitor_job_run(monitor_job& m, child_set& set, const config& cfg, kv_msg& msg) {
    msg.count = 0;
    if (!m.begin(set, cfg)) return false;
    while (!m.advance(set, cfg)) {
        pollfd fds[k_job_fds];
        int timeout_ms = -1;
        int n = m.watch(fds, timeout_ms);
        set.wait(std::span<pollfd>(fds, static_cast<size_t>(n)), timeout_ms);
    }
    return m.report(msg, cfg);
}

namespace {

// Room for every df, ping and check of a pass, and as many again given up
// after SIGKILL and not yet ended.
constexpr int k_children = 2 * (1 + CFG_MAX_PING_HOSTS + CFG_MAX_CHECKS);

// How long the monitors before a job in the table wait for its end.
constexpr int64_t k_pass_hold_ms = 1000;

bool keep_running() {
    return g_running.load() && !g_monitor_stop.requested();
}

// One row of the schedule, in the order of a pass.
struct monitor_slot {
    const char* plugin;
    int32_t config::*interval;
    int32_t config::*list_count;  // runs only while this list is not empty; null: always
    void (*run)(conn&, const config&, const stop_event&);  // runs to its end at once ...
    monitor_job* job;  // ... or in children, while the others go on
    int64_t next_ms = 0;
    bool busy = false;  // a run of the job is under way
    int64_t began_ms = 0;
};

void run_cpu(conn& c, const config&, const stop_event& stop) {
    plugin_cpu_monitor(c, stop);
}
void run_memory(conn& c, const config&, const stop_event& stop) {
    plugin_memory_monitor(c, stop);
}

// The monitor thread's schedule on the monotonic clock. A pass starts at
// the time the earliest monitor is due and runs the monitors that are due
// then, in table order, each one's next run set from the pass's start. A
// monitor that runs in children holds its place: the pass goes on when its
// children have ended (at most at their deadlines), so the order within a
// pass holds. Once it has held the pass for k_pass_hold_ms, the monitors
// before it in the table run again at their own times meanwhile, so a slow df
// or check never silences the CPU report.
class schedule {
  public:
    schedule(conn& c, const config& cfg, child_set& set, std::span<monitor_slot, 6> slots)
        : c_(c), cfg_(cfg), set_(set), slots_(slots) {
        int64_t now = clock_mono_ms();
        for (monitor_slot& m : slots_) m.next_ms = now;
    }

    // Runs until the stop.
    void run() {
        while (keep_running()) {
            bool moved = finish_jobs();
            int64_t now = clock_mono_ms();
            if (cursor_ < 0) moved = begin_pass(now) || moved;
            moved = walk_pass() || moved;
            moved = run_laps(clock_mono_ms()) || moved;
            if (moved || !keep_running()) continue;
            wait_for_work();
        }
    }

  private:
    enum class turn { none, due, started };

    bool enabled(const monitor_slot& m) const {
        return m.list_count == nullptr || cfg_.*m.list_count != 0;
    }
    bool due(const monitor_slot& m, int64_t now) const {
        return enabled(m) && !m.busy && now >= m.next_ms;
    }

    // Runs the monitor, or begins its job; an interval of 0 or less runs it
    // once a second.
    void start(monitor_slot& m, int64_t from) {
        m.next_ms = from + std::max<int64_t>(cfg_.*m.interval, 1) * 1000;
        if (m.run != nullptr) {
            m.run(c_, cfg_, g_monitor_stop);
        } else if (m.job->begin(set_, cfg_)) {
            m.busy = true;
            m.began_ms = clock_mono_ms();
        }
    }

    bool begin_pass(int64_t now) {
        bool any = false;
        for (size_t i = 0; i < slots_.size(); ++i) {
            turns_[i] = due(slots_[i], now) ? turn::due : turn::none;
            any = any || turns_[i] == turn::due;
        }
        if (!any) return false;
        pass_ms_ = now;
        cursor_ = 0;
        return true;
    }

    // Goes through the pass from the cursor until a job holds it or it ends.
    bool walk_pass() {
        bool moved = false;
        while (cursor_ >= 0 && keep_running()) {
            if (cursor_ == static_cast<int>(slots_.size())) {
                cursor_ = -1;
                return true;
            }
            monitor_slot& m = slots_[cursor_];
            turn& t = turns_[cursor_];
            if (t == turn::due && !m.busy) {
                start(m, pass_ms_);
                t = turn::started;
                moved = true;
            }
            if (t == turn::started && m.busy) return moved;
            ++cursor_;
            moved = true;
        }
        return moved;
    }

    // The time from which the monitors before the cursor may run on their
    // own; -1 while the pass is not held.
    int64_t lap_from() const {
        if (cursor_ < 0 || cursor_ >= static_cast<int>(slots_.size())) return -1;
        const monitor_slot& held_by = slots_[cursor_];
        return held_by.busy ? held_by.began_ms + k_pass_hold_ms : -1;
    }

    bool run_laps(int64_t now) {
        int64_t from = lap_from();
        if (from < 0 || now < from) return false;
        bool moved = false;
        for (int i = 0; i < cursor_ && keep_running(); ++i) {
            if (!due(slots_[i], now)) continue;
            start(slots_[i], now);
            moved = true;
        }
        return moved;
    }

    // Sends the reports of the jobs that are over; true when any was.
    bool finish_jobs() {
        bool any = false;
        for (monitor_slot& m : slots_) {
            if (!m.busy || !m.job->advance(set_, cfg_)) continue;
            m.busy = false;
            any = true;
            kv_msg& msg = monitor_record();
            if (m.job->report(msg, cfg_)) monitor_send(c_, msg, m.plugin, g_monitor_stop);
        }
        return any;
    }

    // Sleeps in the set until a child ends or writes, a job's descriptor
    // wakes, a job's own time comes, or the next pass or lap is due.
    void wait_for_work() {
        pollfd fds[6 * k_job_fds];
        size_t n = 0;
        int timeout = sleep_ms(clock_mono_ms());
        for (monitor_slot& m : slots_) {
            if (!m.busy) continue;
            int t = -1;
            n += static_cast<size_t>(m.job->watch(std::span<pollfd>(fds + n, k_job_fds), t));
            if (t >= 0 && (timeout < 0 || t < timeout)) timeout = t;
        }
        set_.wait(std::span<pollfd>(fds, n), timeout);
    }

    // Until the next pass or lap is due; -1 when only a job's end can bring
    // more work.
    int sleep_ms(int64_t now) const {
        int64_t at = -1;
        auto sooner = [&at](int64_t t) {
            if (at < 0 || t < at) at = t;
        };
        if (cursor_ < 0) {
            for (const monitor_slot& m : slots_)
                if (enabled(m) && !m.busy) sooner(m.next_ms);
        } else if (int64_t from = lap_from(); from >= 0) {
            for (int i = 0; i < cursor_; ++i)
                if (enabled(slots_[i]) && !slots_[i].busy)
                    sooner(std::max(slots_[i].next_ms, from));
        }
        if (at < 0) return -1;
        return static_cast<int>(std::clamp<int64_t>(at - now, 0, int64_t{3600} * 1000));
    }

    conn& c_;
    const config& cfg_;
    child_set& set_;
    std::span<monitor_slot, 6> slots_;
    turn turns_[6] = {};
    int cursor_ = -1;  // the pass's place in the table; -1 between passes
    int64_t pass_ms_ = 0;
};

struct child_jobs {
    disk_df disk;
    ping_job ping;
    checks_commands checks;
};

// The monitors in the order of a pass.
std::array<monitor_slot, 6> pass_slots(child_jobs& jobs) {
    return {{
        {"cpu_monitor", &config::cpu_interval, nullptr, run_cpu, nullptr},
        {"memory_monitor", &config::memory_interval, nullptr, run_memory, nullptr},
        {"disk_monitor", &config::disk_interval, nullptr, nullptr, &jobs.disk},
        {"network_monitor", &config::network_interval, nullptr, plugin_network_monitor, nullptr},
        {"ping_monitor", &config::ping_interval, &config::ping_host_count, nullptr, &jobs.ping},
        {"nagios_runner", &config::nagios_interval, &config::nagios_count, nullptr, &jobs.checks},
    }};
}

}  // namespace

void monitor_thread(monitor_args* args) {
    conn& c = *args->primary;
    const config& cfg = *args->cfg;
    ping_log_settings(cfg);

    // The jobs hold the line sinks of the set's children: they outlive the set.
    auto jobs = std::make_unique<child_jobs>();
    child_set set(&g_monitor_stop, k_children);
    std::array<monitor_slot, 6> slots = pass_slots(*jobs);
    schedule sched(c, cfg, set, slots);

    plugin_network_monitor(c, cfg, g_monitor_stop);  // baseline: records counters, sends nothing
    if (!keep_running()) return;
    sched.run();
}

void monitor_run_once(conn& c, const config& cfg, const stop_event& stop) {
    ping_log_settings(cfg);
    auto jobs = std::make_unique<child_jobs>();
    child_set set(&stop, k_children);
    int64_t baseline_ms = clock_mono_ms();
    plugin_network_monitor(c, cfg, stop);
    for (monitor_slot& m : pass_slots(*jobs)) {
        if (stop.requested()) return;
        if (m.list_count != nullptr && cfg.*m.list_count == 0) continue;
        if (m.run == plugin_network_monitor) {
            int64_t wait_ms = baseline_ms + 1000 - clock_mono_ms();
            if (wait_ms > 0 && !stop.sleep_ms(static_cast<int>(wait_ms))) return;
        }
        if (m.run != nullptr) {
            m.run(c, cfg, stop);
            continue;
        }
        kv_msg& msg = monitor_record();
        if (monitor_job_run(*m.job, set, cfg, msg)) monitor_send(c, msg, m.plugin, stop);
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
