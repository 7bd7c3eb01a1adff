// A child that starts a process in a session of its own and then blocks:
// at its deadline and at the agent's stop the whole tree goes, the part that
// left the process group included, and nothing is left as a zombie. The same
// from a check, a server command and zeb -T.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "platform/proc_tree.h"
#include "support/agent_run.h"
#include "support/fake_server.h"

namespace {

// The processes whose command line is exactly `sleep <seconds>`.
std::vector<proc_ref> sleeping(const std::string& seconds) {
    std::vector<proc_ref> out;
    std::string want = std::string("sleep") + '\0' + seconds + '\0';
    std::unique_ptr<DIR, int (*)(DIR*)> dir(opendir("/proc"), closedir);
    while (struct dirent* e = readdir(dir.get())) {
        if (e->d_name[0] < '1' || e->d_name[0] > '9') continue;
        // A process may end while it is read: a read error is no match.
        std::string path = std::string("/proc/") + e->d_name + "/cmdline";
        char cmd[256];
        size_t n = 0;
        if (FILE* f = fopen(path.c_str(), "re")) {
            n = fread(cmd, 1, sizeof cmd, f);
            fclose(f);
        }
        if (std::string(cmd, n) != want) continue;
        pid_t pid = static_cast<pid_t>(std::stol(e->d_name));
        out.push_back({pid, proc_start(pid)});
    }
    return out;
}

// Waits up to timeout_ms until a `sleep <seconds>` runs.
std::vector<proc_ref> wait_sleeping(const std::string& seconds, int timeout_ms) {
    std::vector<proc_ref> found;
    for (int waited = 0; found.empty() && waited < timeout_ms; waited += 20) {
        found = sleeping(seconds);
        if (found.empty()) usleep(20000);
    }
    return found;
}

// Those of procs that still exist, zombies included, after waiting up to
// timeout_ms for them to go.
std::vector<pid_t> still_there(const std::vector<proc_ref>& procs, int timeout_ms) {
    std::vector<pid_t> left;
    for (int waited = 0;; waited += 20) {
        left.clear();
        for (const proc_ref& p : procs)
            if (proc_start(p.pid) == p.start) left.push_back(p.pid);
        if (left.empty() || waited >= timeout_ms) return left;
        usleep(20000);
    }
}

enum class source { check, server_command, test_reports };
enum class moment { deadline, sigterm };

struct tree_case {
    const char* name;
    source from;
    moment at;
};

void PrintTo(const tree_case& c, std::ostream* os) {
    *os << c.name;
}

class agent_descendants : public testing::TestWithParam<tree_case> {};

TEST_P(agent_descendants, go_with_their_child) {
    const tree_case& c = GetParam();
    // Durations of this run alone, so that tests running beside it never match.
    static int run = 0;
    std::string tag = std::to_string(getpid() % 100000) + std::to_string(run++);
    std::string away = "183." + tag;  // leaves the group: setsid
    std::string home = "184." + tag;  // stays in the child's group
    std::string command = "setsid sleep " + away + " & sleep " + home;
    int timeout = c.at == moment::deadline ? 2 : 60;

    fake_server server;
    std::string extra;
    if (c.from == source::server_command)
        extra = ", \"command_timeout\": " + std::to_string(timeout);
    else
        extra =
            ", \"nagios_runner\": {\"interval\": 3600, \"timeout\": " + std::to_string(timeout) +
            ", \"commands\": [{\"name\": \"tree\", \"command\": \"" + command + "\"}]}";
    std::string cfg = agent_config(server.port(), 1, extra);
    std::vector<std::string> args = {"-c", cfg, "-v"};
    if (c.from == source::test_reports)
        args.push_back("-T");
    else
        args.push_back("127.0.0.1");
    agent_process agent(args);

    if (c.from == source::server_command) {
        auto hb = server.wait_type("HTB", 3000);
        ASSERT_TRUE(hb.has_value()) << agent.stderr_text();
        server.reply(*hb, "CMD", {{"cmd", command}});
    }
    std::vector<proc_ref> tree = wait_sleeping(away, 5000);
    ASSERT_FALSE(tree.empty()) << "the child never started\n" << agent.stderr_text();
    std::vector<proc_ref> stayed = wait_sleeping(home, 2000);
    tree.insert(tree.end(), stayed.begin(), stayed.end());

    if (c.at == moment::deadline) {
        if (c.from == source::check) {
            auto report = server.wait_type("PLG", 8000, "nagios_runner");
            ASSERT_TRUE(report.has_value()) << agent.stderr_text();
        } else if (c.from == source::server_command) {
            auto reply = server.wait_for(
                [](const received_packet& p) { return p.get("service") == "command"; }, 8000);
            ASSERT_TRUE(reply.has_value()) << agent.stderr_text();
            EXPECT_EQ(reply->get("msg"), "timed out after 2 s");
        } else {
            // The run is whole: every report came, the check's as timed out.
            ASSERT_TRUE(ends_with_status(agent, 0, 8000));
            EXPECT_EQ(still_there(tree, 0), std::vector<pid_t>{}) << agent.stderr_text();
            return;
        }
        // The agent itself runs on, and has reaped them.
        EXPECT_EQ(still_there(tree, 3000), std::vector<pid_t>{}) << agent.stderr_text();
    }
    agent.signal(SIGTERM);
    EXPECT_TRUE(agent.wait_exit(3000).has_value()) << agent.stderr_text();
    EXPECT_EQ(still_there(tree, 0), std::vector<pid_t>{}) << agent.stderr_text();
}

INSTANTIATE_TEST_SUITE_P(
    trees, agent_descendants,
    testing::Values(tree_case{"check_at_its_deadline", source::check, moment::deadline},
                    tree_case{"check_at_the_stop", source::check, moment::sigterm},
                    tree_case{"command_at_its_deadline", source::server_command, moment::deadline},
                    tree_case{"command_at_the_stop", source::server_command, moment::sigterm},
                    tree_case{"test_reports_at_its_deadline", source::test_reports,
                              moment::deadline},
                    tree_case{"test_reports_at_the_stop", source::test_reports, moment::sigterm}),
    [](const testing::TestParamInfo<tree_case>& info) { return info.param.name; });

}  // namespace

namespace {

// What a check leaves running when it ends by itself is its own business: it
// runs on, comes to the agent when its parent ends, and is reaped when it
// ends, not left as a zombie.
TEST(agent_descendants_left, run_on_and_are_reaped_when_they_end) {
    std::string seconds = "1.5" + std::to_string(getpid() % 100000);
    fake_server server;
    std::string cfg =
        agent_config(server.port(), 1,
                     ", \"nagios_runner\": {\"interval\": 3600, \"commands\": [{\"name\": \"bg\", "
                     "\"command\": \"setsid sleep " +
                         seconds + " & echo OK\"}]}");
    agent_process agent({"-c", cfg, "127.0.0.1"});
    ASSERT_TRUE(server.wait_type("PLG", 8000, "nagios_runner").has_value()) << agent.stderr_text();
    std::vector<proc_ref> left = wait_sleeping(seconds, 2000);
    ASSERT_EQ(left.size(), 1u) << "the check's own process was killed";
    EXPECT_EQ(still_there(left, 5000), std::vector<pid_t>{}) << "left as a zombie";
    EXPECT_TRUE(exits_0_after(agent, SIGTERM));
}

}  // namespace
