// The monitor thread's life in the real agent and in zeb -T: a stop ends
// every run within a second and costs no CPU on its way, a thread that does
// not come back cannot keep the process, a thread that cannot start ends the
// agent, and the schedule never measures a CPU or memory report over less
// than about a second.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "support/agent_run.h"
#include "support/fake_server.h"
#include "support/files.h"
#include "support/namespaces.h"

namespace {

// utime + stime of pid in seconds; -1 when it cannot be read.
double cpu_seconds(pid_t pid) {
    std::string text = read_text_file("/proc/" + std::to_string(pid) + "/stat");
    size_t paren = text.rfind(')');
    if (paren == std::string::npos) return -1;
    // After the name: state is field 3, utime and stime fields 14 and 15.
    std::vector<std::string> fields;
    size_t at = paren + 2;
    while (at < text.size() && fields.size() < 13) {
        size_t end = text.find(' ', at);
        fields.push_back(text.substr(at, end - at));
        at = end == std::string::npos ? text.size() : end + 1;
    }
    if (fields.size() < 13) return -1;
    return (std::stod(fields[11]) + std::stod(fields[12])) /
           static_cast<double>(sysconf(_SC_CLK_TCK));
}

// The process's state letter, or 0 once /proc has no entry for it.
char proc_state(pid_t pid) {
    std::string text = read_text_file("/proc/" + std::to_string(pid) + "/stat");
    size_t paren = text.rfind(')');
    return paren != std::string::npos && paren + 2 < text.size() ? text[paren + 2] : 0;
}

// Waits up to timeout_ms for pid to become a zombie (still unreaped, so its
// times can be read); the seconds it took, or -1.
double seconds_until_ended(pid_t pid, int timeout_ms) {
    double t0 = mono_now();
    for (int i = 0; i < timeout_ms / 5; ++i) {
        char st = proc_state(pid);
        if (st == 'Z' || st == 0) return mono_now() - t0;
        usleep(5000);
    }
    return -1;
}

// The agent's monitor thread (by its name: a sanitizer's runtime may run
// threads of its own), or 0 while there is none.
pid_t monitor_tid(pid_t pid) {
    std::string dir = "/proc/" + std::to_string(pid) + "/task";
    DIR* d = opendir(dir.c_str());
    if (d == nullptr) return 0;
    pid_t found = 0;
    while (dirent* e = readdir(d)) {
        pid_t tid = atoi(e->d_name);
        if (tid <= 0 || tid == pid) continue;
        if (read_text_file(dir + "/" + e->d_name + "/comm") == "zeb-monitor\n") found = tid;
    }
    closedir(d);
    return found;
}

const char* k_silent_ping =
    ", \"ping_monitor\": {\"hosts\": [\"127.0.0.1\"], \"count\": 12, \"timeout\": 5, "
    "\"interval\": 3600}";
const char* k_slow_check =
    ", \"nagios_runner\": {\"interval\": 3600, \"timeout\": 60, "
    "\"commands\": [{\"name\": \"slow\", \"command\": \"sleep 30\"}]}";

struct stop_case {
    const char* name;
    bool test_run;          // zeb -T rather than the daemon
    const char* extra;      // more "plugins" members
    const char* ready_err;  // stderr text (with -v) after which the run is at its point ...
    const char* ready_out;  // ... or standard output's
    int settle_ms;          // then this long before the signal
};

void PrintTo(const stop_case& c, std::ostream* os) {
    *os << c.name;
}

class monitor_stop : public testing::TestWithParam<stop_case> {};

// In a network namespace of the test's own where no echo is ever answered:
// a ping pass of 12 echoes would take 16 s.
TEST_P(monitor_stop, sigint_ends_within_1_s_idle) {
    const stop_case& c = GetParam();
    std::string why = in_namespaces(CLONE_NEWNET, [&] {
        std::string failed = set_up_network({{"/proc/sys/net/ipv4/icmp_echo_ignore_all", "1"}});
        if (!failed.empty()) {
            ADD_FAILURE() << failed;
            return;
        }
        fake_server server;
        std::string cfg = agent_config(server.port(), 1, monitors_every(3600, c.extra));
        std::vector<std::string> args = {"-c", cfg, "-v"};
        if (c.test_run)
            args.push_back("-T");
        else
            args.insert(args.end(), {"-b", "127.0.0.1"});
        agent_process agent(args);
        if (c.ready_err != nullptr) {
            ASSERT_TRUE(agent.wait_stderr(c.ready_err, 10000)) << agent.stderr_text();
        } else {
            for (int i = 0; i < 1000 && agent.stdout_text().find(c.ready_out) == std::string::npos;
                 ++i)
                usleep(10000);
            ASSERT_NE(agent.stdout_text().find(c.ready_out), std::string::npos)
                << agent.stderr_text();
        }
        usleep(static_cast<useconds_t>(c.settle_ms) * 1000);
        size_t from = server.packets().size();
        double cpu0 = cpu_seconds(agent.pid());

        agent.signal(SIGINT);
        double took = seconds_until_ended(agent.pid(), 5000);
        double cpu = cpu_seconds(agent.pid()) - cpu0;
        ASSERT_GE(took, 0) << "still running 5 s after SIGINT\n" << agent.stderr_text();
        EXPECT_LE(took, 1.0);
        EXPECT_LT(cpu, 0.3) << "CPU seconds spent on the way out";
        ASSERT_TRUE(ends_with_status(agent, c.test_run ? 1 : 0, 1000));
        std::string err = agent.stderr_text();
        EXPECT_EQ(err.find("did not stop"), std::string::npos) << err;
        if (!c.test_run) {
            EXPECT_TRUE(server.wait_for(is_shutdown, 1000, from).has_value());
        }
    });
    if (!why.empty()) GTEST_SKIP() << why;
}

INSTANTIATE_TEST_SUITE_P(
    points, monitor_stop,
    testing::Values(
        stop_case{"test_run_silent_ping_pass", true, k_silent_ping, "ping: ", nullptr, 500},
        stop_case{"daemon_silent_ping_pass", false, k_silent_ping, "ping: ", nullptr, 500},
        stop_case{"test_run_baseline_second", true, "", nullptr, "os_info", 0},
        stop_case{"test_run_slow_check", true, k_slow_check, nullptr, "disk_monitor", 500}),
    [](const testing::TestParamInfo<stop_case>& info) { return info.param.name; });

// The CPU and memory reports at intervals of 1 s or less: each measures the
// time since the one before, so two must never be closer than the interval
// they stand for (the first pass included: the first run once took its two
// samples a millisecond apart).
class monitor_short_interval : public testing::TestWithParam<int> {};

TEST_P(monitor_short_interval, no_two_reports_within_0_9_s) {
    fake_server server;
    std::string every = std::to_string(GetParam());
    std::string cfg = agent_config(server.port(), 1,
                                   ", \"plugins\": {\"cpu_monitor\": {\"interval\": " + every +
                                       "}, \"memory_monitor\": {\"interval\": " + every +
                                       "}, \"disk_monitor\": {\"interval\": 3600}, "
                                       "\"network_monitor\": {\"interval\": 3600}}");
    agent_process agent({"-c", cfg, "127.0.0.1"});
    ASSERT_TRUE(server.wait_reports("memory_monitor", 5, 10000)) << agent.stderr_text();
    for (const char* plugin : {"cpu_monitor", "memory_monitor"}) {
        SCOPED_TRACE(plugin);
        std::vector<received_packet> got = server.matching(report_of(plugin));
        // An idle machine may leave the CPU total unmoved for a second: that
        // run sends nothing, and the next gap is only longer.
        ASSERT_GE(got.size(), std::string(plugin) == "cpu_monitor" ? 2u : 5u);
        for (size_t i = 1; i < got.size(); ++i) {
            double gap =
                std::stod(got[i].get("_timestamp")) - std::stod(got[i - 1].get("_timestamp"));
            EXPECT_GE(gap, 0.9) << "reports " << i - 1 << " and " << i;
        }
    }
    ASSERT_TRUE(exits_0_after(agent, SIGTERM));
}

INSTANTIATE_TEST_SUITE_P(intervals, monitor_short_interval, testing::Values(0, 1),
                         [](const testing::TestParamInfo<int>& info) {
                             return "interval_" + std::to_string(info.param);
                         });

// A monitor thread that never comes back (held here in a ptrace stop, as a
// thread asleep in a hung file system would be): the process ends a second
// after the stop all the same.
struct held_case {
    const char* name;
    bool test_run;
};

void PrintTo(const held_case& c, std::ostream* os) {
    *os << c.name;
}

class monitor_held : public testing::TestWithParam<held_case> {};

TEST_P(monitor_held, the_process_ends_a_second_after_the_stop) {
    const held_case& c = GetParam();
    fake_server server;
    std::string cfg = agent_config(server.port(), 1, monitors_every(3600));
    std::vector<std::string> args = {"-c", cfg, "-v"};
    if (c.test_run)
        args.insert(args.end(), {"-T"});
    else
        args.insert(args.end(), {"-b", "127.0.0.1"});
    agent_process agent(args);
    pid_t tid = 0;
    for (int i = 0; i < 500 && tid == 0; ++i) {
        tid = monitor_tid(agent.pid());
        if (tid == 0) usleep(10000);
    }
    ASSERT_GT(tid, 0) << "no monitor thread\n" << agent.stderr_text();
    if (ptrace(PTRACE_SEIZE, tid, nullptr, nullptr) != 0)
        GTEST_SKIP() << "ptrace is refused here: " << strerror(errno);
    ASSERT_EQ(ptrace(PTRACE_INTERRUPT, tid, nullptr, nullptr), 0);
    int st = 0;
    ASSERT_EQ(waitpid(tid, &st, __WALL), tid);
    size_t from = server.packets().size();

    agent.signal(c.test_run ? SIGINT : SIGTERM);
    ASSERT_TRUE(agent.wait_stderr("WARN: monitor thread did not stop; exiting", 3000))
        << agent.stderr_text();
    // The held thread is killed with its process and reported to us, its
    // tracer, first; only then does the process end.
    for (int i = 0; i < 300 && waitpid(tid, &st, __WALL | WNOHANG) == 0; ++i) usleep(10000);
    ASSERT_TRUE(ends_with_status(agent, c.test_run ? 1 : 0, 3000));
    if (!c.test_run) {
        EXPECT_TRUE(server.wait_for(is_shutdown, 1000, from).has_value());
    }
}

INSTANTIATE_TEST_SUITE_P(runs, monitor_held,
                         testing::Values(held_case{"daemon", false}, held_case{"test_run", true}),
                         [](const testing::TestParamInfo<held_case>& info) {
                             return info.param.name;
                         });

// Under a process limit that leaves no room for a second thread: the agent
// says so and ends before its first heartbeat, so that its service manager
// sees it fail.
TEST(monitor_start, thread_that_cannot_start_ends_agent_before_heartbeat) {
    fake_server server;
    std::string cfg = agent_config(server.port(), 1, monitors_every(3600));
    // The user must be able to read it; no other process may run as that
    // user, since the limit counts them all.
    chmod(dir_of(cfg).c_str(), 0755);
    chmod(cfg.c_str(), 0644);
    agent_process agent({"--nproc=1", "--", "/usr/bin/setpriv", "--reuid=61917", "--regid=61917",
                         "--clear-groups", ZEB_BINARY, "-c", cfg, "127.0.0.1"},
                        {}, "/usr/bin/prlimit");
    auto st = agent.wait_exit(5000);
    ASSERT_TRUE(st.has_value()) << agent.stderr_text();
    std::string err = agent.stderr_text();
    if (err.find("setpriv:") != std::string::npos || err.find("prlimit:") != std::string::npos)
        GTEST_SKIP() << "the limit cannot be set up here: " << err;
    EXPECT_EQ(agent_process::exit_code(*st), 1) << err;
    EXPECT_NE(err.find("ERROR: cannot start monitor thread: "), std::string::npos) << err;
    usleep(200000);
    EXPECT_EQ(server.matching(is_heartbeat).size(), 0u);
}

// The core count follows the online list: read at the first report, and
// again once the list's time moves (here a file of the test's own, bound
// over the list in a private mount namespace).
TEST(monitor_cpu, core_count_follows_a_change_of_the_online_list) {
    std::string list = write_temp_file("online", "0-1\n");
    std::string why = in_namespaces(CLONE_NEWNS, [&] {
        if (mount(list.c_str(), "/sys/devices/system/cpu/online", nullptr, MS_BIND, nullptr) != 0) {
            ADD_FAILURE() << "bind mount: " << strerror(errno);
            return;
        }
        fake_server server;
        std::string cfg = agent_config(server.port(), 1,
                                       ", \"plugins\": {\"cpu_monitor\": {\"interval\": 1}, "
                                       "\"memory_monitor\": {\"interval\": 3600}, "
                                       "\"disk_monitor\": {\"interval\": 3600}, "
                                       "\"network_monitor\": {\"interval\": 3600}}");
        agent_process agent({"-c", cfg, "127.0.0.1"});
        auto has_cores = [](const char* n) {
            return [n](const received_packet& p) {
                return p.type == "PLG" && p.plugin() == "cpu_monitor" &&
                       p.get("cpu_core_count") == n;
            };
        };
        // An idle second may move no CPU counter and send no report; a busy
        // loop of the test's own makes sure the counters move.
        std::atomic<bool> busy{true};
        std::thread spin([&] {
            while (busy.load()) {
            }
        });
        EXPECT_TRUE(server.wait_for(has_cores("2"), 8000).has_value()) << agent.stderr_text();
        size_t from = server.packets().size();
        {
            // Written in place: the bind mount holds this inode.
            std::ofstream f(list, std::ios::trunc);
            f << "0-2\n";
        }
        EXPECT_TRUE(server.wait_for(has_cores("3"), 8000, from).has_value()) << agent.stderr_text();
        busy.store(false);
        spin.join();
        EXPECT_TRUE(exits_0_after(agent, SIGTERM));
    });
    if (!why.empty()) GTEST_SKIP() << why;
}

// Between runs the monitor thread sleeps until the next one is due: with
// every monitor an hour apart, it does not wake at all once the first pass
// is over (a count of its runs from schedstat, not a time).
TEST(monitor_thread_sleep, no_wakeups_between_runs_an_hour_apart) {
    fake_server server;
    std::string cfg = agent_config(server.port(), 3600, monitors_every(3600));
    agent_process agent({"-c", cfg, "127.0.0.1"});
    ASSERT_TRUE(server.wait_reports("network_monitor", 1, 10000)) << agent.stderr_text();
    pid_t tid = monitor_tid(agent.pid());
    ASSERT_GT(tid, 0);
    std::string path =
        "/proc/" + std::to_string(agent.pid()) + "/task/" + std::to_string(tid) + "/schedstat";
    auto runs = [&] {
        std::ifstream f(path);
        unsigned long long on_cpu = 0, waiting = 0, slices = 0;
        f >> on_cpu >> waiting >> slices;
        return slices;
    };
    usleep(300000);
    unsigned long long before = runs();
    if (before == 0) GTEST_SKIP() << "schedstat counts nothing here";
    usleep(3000000);
    EXPECT_LE(runs() - before, 1u);
    ASSERT_TRUE(exits_0_after(agent, SIGTERM));
}

}  // namespace
