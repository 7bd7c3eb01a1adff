// Signals and the restart through the real agent: signals at any moment of a
// restart never end it by their default action, and the restarted agent is
// the same program, under the same name, with the same configuration file.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "support/agent_run.h"
#include "support/fake_server.h"

namespace {

bool is_boot(const received_packet& p) {
    return p.type == "HTB" && p.get("boot") == "1";
}

void copy_file(const std::string& from, const std::string& to) {
    std::ifstream in(from, std::ios::binary);
    std::ofstream out(to, std::ios::binary);
    out << in.rdbuf();
    out.close();
    chmod(to.c_str(), 0755);
}

// The process whose command line holds arg as one word, or 0.
pid_t find_process_with_arg(const std::string& arg) {
    std::vector<pid_t> found = processes_with_arg(arg);
    return found.empty() ? 0 : found[0];
}

}  // namespace

// 2,000 SIGHUPs back to back: the agent restarts, maybe several times, and
// is never ended by one.
TEST(agent_signals, sighup_storm_leaves_a_running_agent) {
#if defined(__SANITIZE_THREAD__)
    // ThreadSanitizer runs a handler only at its own safe points; after such a
    // storm it has been seen to leave a later SIGTERM unhandled (not pending,
    // not blocked, the handler installed and never run). The plain and
    // AddressSanitizer builds run this test.
    GTEST_SKIP() << "ThreadSanitizer's deferred signal delivery drops signals in a storm";
#endif
    fake_server server;
    agent_process agent({"-c", agent_config(server.port(), 1), "-b", "127.0.0.1"});
    ASSERT_TRUE(server.wait_matching(is_boot, 1, 3000)) << agent.stderr_text();
    // Spread over about a second, so that signals fall into every part of a
    // restart: the shutdown, the execv and the new image's start-up.
    for (int i = 0; i < 2000; i++) {
        agent.signal(SIGHUP);
        usleep(500);
    }
    size_t from = server.packets().size();
    // Once the storm is over, the last restart comes up and beats again.
    auto boot = server.wait_for(is_boot, 5000, from);
    ASSERT_TRUE(boot.has_value()) << "no restart after the storm";
    EXPECT_FALSE(agent.wait_exit(0).has_value()) << "the agent ended";
    from = server.packets().size();
    EXPECT_TRUE(server.wait_for(is_heartbeat, 3000, from).has_value());
    EXPECT_TRUE(exits_0_after(agent, SIGTERM));
}

// A SIGTERM at any point of a restart (the shutdown, the execv, the new
// image's start-up) still stops the agent with status 0: it waits, blocked,
// until the new image has its handler and then ends it as the loop begins.
TEST(agent_signals, stop_during_a_restart_ends_with_status_0) {
    for (int delay_us : {0, 2000, 20000, 150000, 320000, 400000}) {
        fake_server server;
        agent_process agent({"-c", agent_config(server.port(), 10), "-b", "127.0.0.1"});
        ASSERT_TRUE(server.wait_matching(is_boot, 1, 3000)) << agent.stderr_text();
        agent.signal(SIGHUP);
        usleep(delay_us);
        ASSERT_TRUE(exits_0_after(agent, SIGTERM, 4000)) << delay_us << " us";
    }
}

// The restarted process keeps its name, which /proc/self/exe would turn
// into "exe": pgrep -x zeb and ps -C zeb still find it.
TEST(agent_restart, keeps_the_process_name) {
    fake_server server;
    agent_process agent({"-c", agent_config(server.port(), 10), "-b", "127.0.0.1"});
    ASSERT_TRUE(server.wait_matching(is_boot, 1, 3000)) << agent.stderr_text();
    std::string comm = "/proc/" + std::to_string(agent.pid()) + "/comm";
    EXPECT_EQ(read_text_file(comm), "zeb\n");
    agent.signal(SIGHUP);
    ASSERT_TRUE(server.wait_matching(is_boot, 2, 4000)) << agent.stderr_text();
    EXPECT_EQ(read_text_file(comm), "zeb\n");
    std::string cmdline = read_text_file("/proc/" + std::to_string(agent.pid()) + "/cmdline");
    EXPECT_EQ(cmdline.substr(0, cmdline.find('\0')), ZEB_BINARY) << "argv[0] unchanged";
    EXPECT_TRUE(exits_0_after(agent, SIGTERM));
}

// The program file at the path the agent was started from is what a restart
// runs: a binary renamed over it (an upgrade) starts; when the path is gone,
// the running image starts again.
TEST(agent_restart, runs_the_file_now_at_its_path) {
    struct file_case {
        const char* name;
        bool replace;  // false: the file is removed
    } cases[] = {{"renamed_over", true}, {"removed", false}};
    for (const auto& c : cases) {
        fake_server server;
        std::string dir = temp_dir();
        std::string installed = dir + "/zeb";
        copy_file(ZEB_BINARY, installed);
        agent_process agent({"-c", agent_config(server.port(), 10), "-b", "127.0.0.1"}, {},
                            installed);
        ASSERT_TRUE(server.wait_matching(is_boot, 1, 3000)) << c.name << "\n"
                                                            << agent.stderr_text();

        std::string marker = dir + "/upgraded";
        if (c.replace) {
            // The new program notes that it ran, then becomes the agent.
            std::string next = dir + "/zeb.new";
            std::ofstream(next) << "#!/bin/sh\necho $$ > " << marker << "\nexec " << ZEB_BINARY
                                << " \"$@\"\n";
            chmod(next.c_str(), 0755);
            ASSERT_EQ(rename(next.c_str(), installed.c_str()), 0);
        } else {
            ASSERT_EQ(unlink(installed.c_str()), 0);
        }
        agent.signal(SIGHUP);
        ASSERT_TRUE(server.wait_matching(is_boot, 2, 4000)) << c.name << "\n"
                                                            << agent.stderr_text();
        if (c.replace) {
            EXPECT_EQ(read_text_file(marker), std::to_string(agent.pid()) + "\n")
                << "the new file did not run";
        } else {
            EXPECT_NE(access(marker.c_str(), F_OK), 0);
        }
        EXPECT_FALSE(agent.wait_exit(0).has_value()) << c.name;
        EXPECT_TRUE(exits_0_after(agent, SIGTERM));
    }
}

// A daemon started with a relative -c path reads the same file after a
// restart, although it runs from "/" by then.
TEST(agent_restart, daemon_keeps_a_relative_config_path) {
    fake_server server;
    std::string cfg = agent_config(server.port(), 1);
    std::string name = "reltest" + std::to_string(getpid());
    daemon_reaper guard{name};
    std::string script = "cd \"$1\" && exec \"$0\" -d -b -n \"$2\" -c zeb.json 127.0.0.1";
    agent_process parent({"-c", script, ZEB_BINARY, dir_of(cfg), name}, {}, "/bin/sh");
    ASSERT_TRUE(ends_with_status(parent, 0, 3000));
    ASSERT_TRUE(server.wait_matching(is_boot, 1, 3000)) << "the daemon did not read its file";
    pid_t daemon_pid = find_process_with_arg(name);
    ASSERT_GT(daemon_pid, 0);

    kill(daemon_pid, SIGHUP);
    ASSERT_TRUE(server.wait_matching(is_boot, 2, 4000))
        << "no restart, or the file was not read again";
    size_t from = server.packets().size();
    auto hb = server.wait_for(is_heartbeat, 3000, from);
    ASSERT_TRUE(hb.has_value());
    EXPECT_EQ(hb->get("interval"), "1") << "the restarted agent runs on defaults";
    pid_t restarted = find_process_with_arg(name);
    ASSERT_GT(restarted, 0);
    kill(restarted, SIGTERM);
    for (int i = 0; i < 300 && !process_gone(restarted); i++) usleep(10000);
    EXPECT_TRUE(process_gone(restarted));
}
