// Stopping the real agent at each point where it blocks, and servers that
// are not there: the agent ends with status 0 in time, its shutdown notice
// goes out, and none of its children outlives it.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/agent_run.h"
#include "support/fake_server.h"
#include "support/files.h"

namespace {

struct proc_info {
    pid_t pid = 0;
    pid_t ppid = 0;
    pid_t pgrp = 0;
    char state = '?';
    std::string comm;
};

// Every process of the machine, as /proc/<pid>/stat shows it. One that ends
// while it is read fails the read (ESRCH): read_text_file gives what came.
std::vector<proc_info> all_processes() {
    std::vector<proc_info> out;
    std::unique_ptr<DIR, int (*)(DIR*)> dir(opendir("/proc"), closedir);
    if (!dir) return out;
    while (struct dirent* e = readdir(dir.get())) {
        if (e->d_name[0] < '1' || e->d_name[0] > '9') continue;
        std::string text = read_text_file(std::string("/proc/") + e->d_name + "/stat");
        // The name is in parentheses and may hold blanks and ')'.
        size_t open = text.find('(');
        size_t close = text.rfind(')');
        if (open == std::string::npos || close == std::string::npos) continue;
        proc_info p;
        p.pid = std::stoi(text.substr(0, open));
        p.comm = text.substr(open + 1, close - open - 1);
        std::istringstream rest(text.substr(close + 1));
        rest >> p.state >> p.ppid >> p.pgrp;
        out.push_back(p);
    }
    return out;
}

std::string describe(const proc_info& p) {
    return std::to_string(p.pid) + " " + p.comm + " " + p.state;
}

// The agent's children and the members of their process groups.
std::vector<proc_info> descendants(pid_t agent, const std::set<pid_t>& groups = {}) {
    std::vector<proc_info> out;
    for (const auto& p : all_processes())
        if (p.ppid == agent || p.pgrp == agent || groups.count(p.pgrp) != 0) out.push_back(p);
    return out;
}

// While it lives, processes that the agent leaves behind are handed to this
// test process instead of to init, so that an orphan or a zombie shows up as
// a child of ours.
class adopt_orphans {
  public:
    adopt_orphans() { prctl(PR_SET_CHILD_SUBREAPER, 1); }
    ~adopt_orphans() {
        prctl(PR_SET_CHILD_SUBREAPER, 0);
        take();
    }
    adopt_orphans(const adopt_orphans&) = delete;
    adopt_orphans& operator=(const adopt_orphans&) = delete;

    // Kills and reaps every process adopted so far; their descriptions.
    std::vector<std::string> take() {
        std::vector<std::string> found;
        for (const auto& p : all_processes()) {
            if (p.ppid != getpid()) continue;
            found.push_back(describe(p));
            kill(p.pid, SIGKILL);
            waitpid(p.pid, nullptr, 0);
        }
        return found;
    }
};

// Waits up to timeout_ms for a child of the agent named comm.
pid_t wait_child(pid_t agent, const std::string& comm, int timeout_ms) {
    for (int waited = 0; waited < timeout_ms; waited += 10) {
        for (const auto& p : descendants(agent))
            if (p.ppid == agent && p.comm == comm) return p.pid;
        usleep(10000);
    }
    return 0;
}

// The blocking points. `blocks` brings the running agent there and returns
// the process group of the child it waits on (0: none).
struct stop_case {
    const char* name;
    std::string (*extra)(const std::string& pid_file);
    pid_t (*blocks)(fake_server& server, agent_process& agent, const std::string& pid_file);
    double bound_s;  // from SIGTERM to the end
};

const char* const k_pid_command = "echo $$ > PIDFILE && exec sleep ";

std::string with_pid_file(const std::string& text, const std::string& pid_file) {
    std::string out = text;
    out.replace(out.find("PIDFILE"), 7, pid_file);
    return out;
}

std::string no_extra(const std::string&) {
    return "";
}

pid_t between_passes(fake_server& server, agent_process&, const std::string&) {
    // The first pass ends with the network report; nothing more is due for
    // minutes, so the monitor thread sleeps from pass to pass.
    if (!server.wait_type("PLG", 10000, "network_monitor")) return -1;
    usleep(300000);
    return 0;
}

std::string slow_check(const std::string& pid_file) {
    return ", \"nagios_runner\": {\"interval\": 0, \"commands\": [{\"name\": \"slow\", "
           "\"command\": \"" +
           with_pid_file(k_pid_command, pid_file) + "30\"}]}";
}

pid_t in_check(fake_server&, agent_process&, const std::string& pid_file) {
    pid_t pid = wait_pid_file(pid_file, 10000);
    return pid > 0 ? pid : -1;
}

std::string long_ping(const std::string&) {
    return ", \"ping_monitor\": {\"hosts\": [\"127.0.0.1\"], \"count\": 30, \"timeout\": 30, "
           "\"interval\": 0}";
}

// In a ping pass: the agent's own echoes (no child; the pass waits on its
// sockets), or a ping command where no ICMP socket may be opened.
pid_t in_ping(fake_server&, agent_process& agent, const std::string&) {
    if (!agent.wait_stderr("ping: ", 10000)) return -1;
    if (agent.stderr_text().find("ping: ping command") != std::string::npos) {
        pid_t pid = wait_child(agent.pid(), "ping", 10000);
        return pid > 0 ? pid : -1;
    }
    usleep(1500000);  // the pass of 30 echoes is under way
    return 0;
}

pid_t in_server_command(fake_server& server, agent_process&, const std::string& pid_file) {
    auto hb = server.wait_type("HTB", 3000);
    if (!hb) return -1;
    server.reply(*hb, "CMD", {{"cmd", with_pid_file(k_pid_command, pid_file) + "30"}});
    pid_t pid = wait_pid_file(pid_file, 3000);
    return pid > 0 ? pid : -1;
}

void PrintTo(const stop_case& c, std::ostream* os) {
    *os << c.name;
}

class agent_stop : public testing::TestWithParam<stop_case> {};

TEST_P(agent_stop, sigterm_ends_cleanly_with_no_child_left) {
    const stop_case& c = GetParam();
    if (c.blocks == in_ping) {
        std::string why = ping_unavailable("127.0.0.1");
        if (!why.empty()) GTEST_SKIP() << why;
    }
    adopt_orphans orphans;
    fake_server server;
    std::string pid_file = write_temp_file("pid", "");
    std::remove(pid_file.c_str());
    agent_process agent(
        {"-c", agent_config(server.port(), 1, c.extra(pid_file)), "-b", "-v", "127.0.0.1"});
    pid_t group = c.blocks(server, agent, pid_file);
    ASSERT_GE(group, 0) << "never reached the blocking point\n" << agent.stderr_text();
    std::set<pid_t> groups;
    for (const auto& p : descendants(agent.pid())) groups.insert(p.pgrp);
    if (group > 0) {
        EXPECT_EQ(groups.count(group), 1u) << "the child runs in a process group of its own";
        groups.insert(group);
    }
    size_t from = server.packets().size();
    double t0 = mono_now();

    ASSERT_TRUE(exits_0_after(agent, SIGTERM, static_cast<int>(c.bound_s * 1000) + 3000));
    EXPECT_LE(mono_now() - t0, c.bound_s);
    auto bye = server.wait_for(is_shutdown, 1000, from);
    EXPECT_TRUE(bye.has_value()) << "no shutdown notice";

    std::set<std::string> left;
    for (const auto& p : descendants(agent.pid(), groups)) left.insert(describe(p));
    for (const auto& d : orphans.take()) left.insert(d);
    EXPECT_TRUE(left.empty()) << "left behind: " << testing::PrintToString(left);

    if (c.blocks == in_server_command) {
        // The running command was killed at once, and no reply went out for it.
        for (const auto& p : server.packets()) EXPECT_NE(p.get("service"), "command");
    }
    if (c.blocks == in_check) {
        EXPECT_EQ(server.count("PLG", "nagios_runner"), 0u) << "a run cut short was reported";
    }
}

INSTANTIATE_TEST_SUITE_P(
    at, agent_stop,
    testing::Values(stop_case{"one_second_sleep", no_extra, between_passes, 2.0},
                    stop_case{"slow_check_command", slow_check, in_check, 2.0},
                    stop_case{"long_ping", long_ping, in_ping, 2.0},
                    // The command would sleep 30 s; the stop kills it.
                    stop_case{"server_command", no_extra, in_server_command, 1.0}),
    [](const testing::TestParamInfo<stop_case>& info) { return info.param.name; });

}  // namespace

namespace {

struct absent_case {
    const char* name;
    bool there_at_start;  // false: its port is closed from the start
};

void PrintTo(const absent_case& c, std::ostream* os) {
    *os << c.name;
}

class agent_absent_primary : public testing::TestWithParam<absent_case> {};

// The primary on 127.0.0.2 is missing for a while: each datagram to it brings
// back an ICMP port unreachable. The secondary on 127.0.0.1 keeps getting its
// heartbeats, and once the primary listens again on the same address and
// port its heartbeats and reports arrive there.
TEST_P(agent_absent_primary, traffic_goes_on) {
    fake_server secondary("127.0.0.1");
    secondary.set_auto_ack(true);
    int port = secondary.port();
    std::unique_ptr<fake_server> primary;
    if (GetParam().there_at_start) primary = std::make_unique<fake_server>("127.0.0.2", port);
    std::string cfg = agent_config(port, 1, ", \"memory_monitor\": {\"interval\": 0}");
    agent_process agent({"-c", cfg, "-b", "-v", "127.0.0.2", "127.0.0.1"});
    ASSERT_TRUE(secondary.wait_type("HTB", 3000).has_value()) << agent.stderr_text();
    if (primary) {
        ASSERT_TRUE(primary->wait_type("PLG", 5000, "memory_monitor").has_value());
        primary.reset();
    }

    double gone = mono_now();
    usleep(3000000);
    EXPECT_LE(largest_heartbeat_gap(secondary.packets(), gone, mono_now()), 2.5)
        << "heartbeats stalled";
    EXPECT_EQ(secondary.count("PLG"), 0u) << "reports go to the primary only";

    primary = std::make_unique<fake_server>("127.0.0.2", port);
    EXPECT_TRUE(primary->wait_type("PLG", 3000, "memory_monitor").has_value());
    EXPECT_TRUE(primary->wait_type("HTB", 3000).has_value());
    size_t from = primary->packets().size();

    ASSERT_TRUE(exits_0_after(agent, SIGTERM, 2000));
    EXPECT_TRUE(primary->wait_for(is_shutdown, 1000, from).has_value());
    std::string err = agent.stderr_text();
    EXPECT_EQ(err.find("ERROR"), std::string::npos) << err;
}

INSTANTIATE_TEST_SUITE_P(servers, agent_absent_primary,
                         testing::Values(absent_case{"port_closed_from_the_start", false},
                                         absent_case{"disappears_mid_run", true}),
                         [](const testing::TestParamInfo<absent_case>& info) {
                             return info.param.name;
                         });

}  // namespace
