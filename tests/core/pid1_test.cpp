// The real agent as process 1 of a new pid namespace, as a container's only
// process: every orphan of the namespace is handed to it, and it must reap
// them, or each check that leaves a background process behind adds a zombie.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/agent_run.h"
#include "support/fake_server.h"

namespace {

// The first child of pid, or 0.
pid_t first_child(pid_t pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
    pid_t child = 0;
    f >> child;
    return child;
}

// How many children of parent are zombies.
int count_zombies(pid_t parent) {
    int zombies = 0;
    std::ifstream f("/proc/" + std::to_string(parent) + "/task/" + std::to_string(parent) +
                    "/children");
    for (pid_t pid; f >> pid;) {
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string line;
        std::getline(stat, line);
        size_t close = line.rfind(')');
        if (close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z')
            zombies++;
    }
    return zombies;
}

std::string checks_config(int port, int checks) {
    std::string list;
    for (int i = 0; i < checks; i++) {
        if (i) list += ", ";
        list += "{\"name\": \"bg" + std::to_string(i) +
                "\", \"command\": \"sleep 0.1 >/dev/null 2>&1 & echo OK\"}";
    }
    return agent_config(port, 1,
                        ", \"nagios_runner\": {\"interval\": 0, \"commands\": [" + list + "]}");
}

}  // namespace

TEST(agent_pid1, reaps_the_orphans_that_checks_leave) {
    if (access("/usr/bin/unshare", X_OK) != 0) GTEST_SKIP() << "unshare is not installed";
    {
        agent_process probe({"-p", "-f", "--mount-proc", "true"}, {}, "/usr/bin/unshare");
        auto st = probe.wait_exit(5000);
        if (!st || agent_process::exit_code(*st) != 0)
            GTEST_SKIP() << "the kernel refuses a new pid namespace here";
    }
    fake_server server;
    constexpr int k_checks = 25;
    agent_process ns({"-p", "-f", "--mount-proc", ZEB_BINARY, "-c",
                      checks_config(server.port(), k_checks), "127.0.0.1"},
                     {}, "/usr/bin/unshare");
    ASSERT_TRUE(server.wait_for(is_heartbeat, 5000).has_value()) << ns.stderr_text();
    pid_t agent = first_child(ns.pid());
    ASSERT_GT(agent, 0);

    // Four passes of the checks: 100 orphans, each ending 0.1 s after its
    // check. Zombies are counted all along.
    int most = 0;
    double end = mono_now() + 10.0;
    while (server.count("PLG", "nagios_runner") < 4 && mono_now() < end) {
        most = std::max(most, count_zombies(agent));
        usleep(20000);
    }
    ASSERT_GE(server.count("PLG", "nagios_runner"), 4u) << ns.stderr_text();
    // The orphans of one pass end together, and a loaded machine may let
    // several wait for the reap at once; but never a whole pass's worth, and
    // none for long.
    EXPECT_LT(most, k_checks) << "orphans were left as zombies";
    int left = count_zombies(agent);
    for (int i = 0; i < 100 && left > 0; i++) {
        usleep(20000);
        left = count_zombies(agent);
    }
    EXPECT_LE(left, 1) << "orphans were left as zombies";

    kill(agent, SIGTERM);
    EXPECT_TRUE(ends_with_status(ns, 0, 3000));
}
