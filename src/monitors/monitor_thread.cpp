#include "monitors/monitor_thread.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <system_error>

#include "monitors/checks.h"
#include "monitors/cpu.h"
#include "monitors/disk/disk.h"
#include "monitors/memory.h"
#include "monitors/monitors.h"
#include "monitors/network.h"
#include "monitors/ping/ping_job.h"
#include "platform/clock.h"
#include "platform/flags.h"
#include "platform/log.h"

stop_event g_monitor_stop;

namespace {

// One for each of the six monitors.
constexpr size_t k_monitors = 6;

// Descriptors that one job may ask the thread to watch besides its children.
constexpr size_t k_job_fds = 4;

// Room for every df, ping and check of a pass, and as many again given up
// after SIGKILL and not yet ended.
constexpr int k_children = 2 * (1 + CFG_MAX_PING_HOSTS + CFG_MAX_CHECKS);

// How long the monitors before a job in the table wait for its end.
constexpr int64_t k_pass_hold_ms = 1000;

// How long after the CPU and network baselines the first pass starts: the
// first CPU and network reports cover that time.
constexpr int k_baseline_ms = 1000;

// How long the stop waits for the thread to end before the process goes on
// without it.
constexpr int k_stop_bound_ms = 1000;

// The thread's name in /proc/PID/task/TID/comm.
constexpr char k_thread_name[] = "zeb-monitor";

// Set when the monitor thread (or zeb -T's run) has ended.
stop_event g_monitor_done;

bool keep_running() {
    return g_running.load() && !g_monitor_stop.requested();
}

// Waits in the set for ms; false once the stop came.
bool set_sleep(child_set& set, int ms) {
    int64_t until = clock_mono_ms() + ms;
    for (int64_t now = clock_mono_ms(); now < until; now = clock_mono_ms())
        if (set.wait({}, static_cast<int>(until - now)) == child_set::k_stopped) return false;
    return true;
}

// One row of the schedule, in the order of a pass.
struct monitor_slot {
    const char* plugin;
    int32_t config::*interval;
    int32_t config::*list_count;  // runs only while this list is not empty; null: always
    monitor_job* job;
    int64_t next_ms = 0;
    bool busy = false;  // a run of the job is under way
    int64_t began_ms = 0;
};

// The monitor thread's schedule on the monotonic clock. A pass starts at
// the time the earliest monitor is due and runs the monitors that are due
// then, in table order, each one's next run set from the start of its own
// run, so a monitor that a long pass reaches late is not due again at once.
// A job that has to wait (on children, descriptors or a time of its own)
// holds its place: the pass goes on when it is over (at most at its
// deadlines), so the order within a pass holds. Once it has held the pass
// for k_pass_hold_ms, the monitors before it in the table run again at their
// own times meanwhile, so a slow df or check never silences the CPU report.
class schedule {
  public:
    schedule(conn& c, const config& cfg, child_set& set, std::span<monitor_slot, k_monitors> slots)
        : c_(c), cfg_(cfg), set_(set), slots_(slots) {
        int64_t now = clock_mono_ms();
        for (monitor_slot& m : slots_) m.next_ms = now;
    }

    // Runs until the stop; the runs under way then are stopped.
    void run() {
        while (keep_running()) {
            bool moved = finish_jobs();
            int64_t now = clock_mono_ms();
            if (cursor_ < 0) moved = begin_pass(now) || moved;
            moved = walk_pass() || moved;
            moved = run_laps(clock_mono_ms()) || moved;
            if (moved || !keep_running()) continue;
            if (!wait_for_work()) break;
        }
        for (monitor_slot& m : slots_) {
            if (!m.busy) continue;
            m.job->stop(set_);
            m.busy = false;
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

    // Begins the monitor's run, and finishes it at once when it has nothing
    // to wait for; an interval of 0 or less runs it once a second.
    void start(monitor_slot& m) {
        int64_t now = clock_mono_ms();
        m.next_ms = now + std::max<int64_t>(cfg_.*m.interval, 1) * 1000;
        if (!m.job->begin(set_, cfg_)) return;
        m.busy = true;
        m.began_ms = now;
        finish(m);
    }

    // Sends the report of a job whose run is over; false while it is not.
    bool finish(monitor_slot& m) {
        if (!m.job->advance(set_, cfg_)) return false;
        m.busy = false;
        kv_msg& msg = monitor_record();
        msg.count = 0;
        if (m.job->report(msg, cfg_)) monitor_send(c_, msg, m.plugin, g_monitor_stop);
        return true;
    }

    bool begin_pass(int64_t now) {
        bool any = false;
        for (size_t i = 0; i < slots_.size(); ++i) {
            turns_[i] = due(slots_[i], now) ? turn::due : turn::none;
            any = any || turns_[i] == turn::due;
        }
        if (!any) return false;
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
                start(m);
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
            start(slots_[i]);
            moved = true;
        }
        return moved;
    }

    // Sends the reports of the jobs that are over; true when any was.
    bool finish_jobs() {
        bool any = false;
        for (monitor_slot& m : slots_)
            if (m.busy && finish(m)) any = true;
        return any;
    }

    // Sleeps in the set until a child ends or writes, a job's descriptor
    // wakes, a job's own time comes, or the next pass or lap is due; false
    // once the stop came.
    bool wait_for_work() {
        pollfd fds[k_monitors * k_job_fds];
        size_t n = 0;
        int timeout = sleep_ms(clock_mono_ms());
        for (monitor_slot& m : slots_) {
            if (!m.busy) continue;
            int t = -1;
            n += static_cast<size_t>(m.job->watch(std::span<pollfd>(fds + n, k_job_fds), t));
            if (t >= 0 && (timeout < 0 || t < timeout)) timeout = t;
        }
        return set_.wait(std::span<pollfd>(fds, n), timeout) != child_set::k_stopped;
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
    std::span<monitor_slot, k_monitors> slots_;
    turn turns_[k_monitors] = {};
    int cursor_ = -1;  // the pass's place in the table; -1 between passes
};

// The six jobs. They hold the line sinks of the set's children: they outlive
// the set.
struct monitor_jobs {
    plugin_cpu_monitor cpu;
    plugin_memory_monitor memory;
    disk_df disk;
    plugin_network_monitor network;
    ping_job ping;
    checks_commands checks;
};

// The monitors in the order of a pass.
std::array<monitor_slot, k_monitors> pass_slots(monitor_jobs& jobs) {
    return {{
        {"cpu_monitor", &config::cpu_interval, nullptr, &jobs.cpu},
        {"memory_monitor", &config::memory_interval, nullptr, &jobs.memory},
        {"disk_monitor", &config::disk_interval, nullptr, &jobs.disk},
        {"network_monitor", &config::network_interval, nullptr, &jobs.network},
        {"ping_monitor", &config::ping_interval, &config::ping_host_count, &jobs.ping},
        {"nagios_runner", &config::nagios_interval, &config::nagios_count, &jobs.checks},
    }};
}

// The CPU and network baselines, then a second on the set: the first pass's
// CPU and network reports cover that second. False once the stop came.
bool take_baselines(monitor_jobs& jobs, child_set& set, const config& cfg) {
    kv_msg& msg = monitor_record();
    (void)monitor_job_run(jobs.network, set, cfg, msg);  // records counters, reports nothing
    cpu_baseline();
    return set_sleep(set, k_baseline_ms);
}

// Marks the end of the thread's run, however it returns.
struct done_mark {
    ~done_mark() { g_monitor_done.request(); }
};

void run_once(conn& c, const config& cfg, const stop_event& stop) {
    ping_log_settings(cfg);
    auto jobs = std::make_unique<monitor_jobs>();
    child_set set(&stop, k_children);
    if (!take_baselines(*jobs, set, cfg)) return;
    for (monitor_slot& m : pass_slots(*jobs)) {
        if (stop.requested()) return;
        if (m.list_count != nullptr && cfg.*m.list_count == 0) continue;
        kv_msg& msg = monitor_record();
        if (monitor_job_run(*m.job, set, cfg, msg)) monitor_send(c, msg, m.plugin, stop);
    }
}

// Starts fn on a thread with SIGTERM, SIGINT and SIGHUP blocked in it, so
// that a signal always interrupts the main thread's wait.
template <typename Fn>
bool start_blocked(std::thread& thread, Fn fn) {
    sigset_t block, old;
    sigemptyset(&block);
    sigaddset(&block, SIGTERM);
    sigaddset(&block, SIGINT);
    sigaddset(&block, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &block, &old);
    bool ok = true;
    try {
        thread = std::thread(fn);
        // Told apart from the main thread in top -H, ps -L and /proc.
        pthread_setname_np(thread.native_handle(), k_thread_name);
    } catch (const std::system_error& e) {
        zeb_log(LOG_LVL_ERROR, "cannot start monitor thread: %s", e.what());
        ok = false;
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    return ok;
}

}  // namespace

void monitor_thread(monitor_args* args) {
    done_mark done;
    conn& c = *args->primary;
    const config& cfg = *args->cfg;
    ping_log_settings(cfg);

    auto jobs = std::make_unique<monitor_jobs>();
    child_set set(&g_monitor_stop, k_children);
    if (!take_baselines(*jobs, set, cfg) || !keep_running()) return;
    std::array<monitor_slot, k_monitors> slots = pass_slots(*jobs);
    schedule sched(c, cfg, set, slots);
    sched.run();
}

void monitor_run_once(conn& c, const config& cfg, const stop_event& stop) {
    done_mark done;
    run_once(c, cfg, stop);
}

bool monitor_start(std::thread& thread, monitor_args* args) {
    return start_blocked(thread, [args] { monitor_thread(args); });
}

bool monitor_start_once(std::thread& thread, monitor_args* args) {
    return start_blocked(thread,
                         [args] { monitor_run_once(*args->primary, *args->cfg, g_monitor_stop); });
}

bool monitor_wait(const stop_event& signal) {
    while (!g_monitor_done.requested() && !signal.requested()) {
        pollfd fds[2] = {{g_monitor_done.fd(), POLLIN, 0}, {signal.fd(), POLLIN, 0}};
        if (poll(fds, 2, -1) < 0 && errno != EINTR) break;
    }
    return g_monitor_done.requested();
}

bool monitor_stop(std::thread& thread) {
    if (!thread.joinable()) return true;
    g_monitor_stop.request();
    if (!g_monitor_done.sleep_ms(k_stop_bound_ms) || g_monitor_done.requested()) {
        thread.join();
        return true;
    }
    // Still in the kernel, or in a loop that does not look at the stop: the
    // process ends without it.
    zeb_log(LOG_LVL_WARN, "monitor thread did not stop; exiting");
    thread.detach();
    return false;
}
