// Server commands through the real agent: they run beside the loop, one at a
// time in arrival order with a bounded queue, under "command_timeout" and the
// "server_commands" allow-list, and a stop ends them at once.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "support/agent_run.h"
#include "support/fake_server.h"

namespace {

bool is_reply(const received_packet& p) {
    return p.type == "HTB" && p.get("service") == "command";
}

std::vector<std::string> messages(const std::vector<received_packet>& packets) {
    std::vector<std::string> out;
    for (const auto& p : packets) out.push_back(p.get("msg"));
    return out;
}

// A path in a fresh folder that does not exist yet.
std::string fresh_path(const std::string& name) {
    std::string p = write_temp_file(name, "");
    unlink(p.c_str());
    return p;
}

}  // namespace

// While a command runs for 5 s, heartbeats keep their schedule and ACKs are
// counted; the reply comes when the command ends.
TEST(agent_commands, heartbeats_and_acks_go_on_while_a_command_runs) {
    fake_server server;
    agent_process agent({"-c", agent_config(server.port(), 1), "-v", "127.0.0.1"});
    auto hb = server.wait_for(is_heartbeat, 3000);
    ASSERT_TRUE(hb.has_value()) << agent.stderr_text();
    double sent = mono_now();
    server.reply(*hb, "CMD", {{"cmd", "sleep 5 && echo done"}});
    usleep(2000000);
    server.reply(*hb, "ACK", {});
    ASSERT_TRUE(server.wait_matching(is_reply, 1, 8000)) << agent.stderr_text();
    double replied = server.matching(is_reply).front().at;
    EXPECT_EQ(server.matching(is_reply).front().get("msg"), "done\n");
    EXPECT_GE(replied - sent, 4.9);
    auto packets = server.packets();
    EXPECT_LE(largest_heartbeat_gap(packets, sent, replied), 2.0);
    bool acked = false;
    for (const auto& p : packets)
        if (is_heartbeat(p) && p.at < replied && p.get("acks") == "1") acked = true;
    EXPECT_TRUE(acked) << "the ACK was not counted while the command ran";
    EXPECT_TRUE(exits_0_after(agent, SIGTERM));
}

// Commands run one at a time in the order they came, on whichever
// connection, and each reply goes back on the connection of its command.
TEST(agent_commands, replies_come_in_arrival_order_on_each_commands_connection) {
    server_pair s;
    ASSERT_TRUE(s.ok());
    agent_process agent({"-c", agent_config(s.v4->port(), 1), "127.0.0.1", "::1"});
    auto hb4 = s.v4->wait_for(is_heartbeat, 3000);
    auto hb6 = s.v6->wait_for(is_heartbeat, 3000);
    ASSERT_TRUE(hb4 && hb6) << agent.stderr_text();
    // The first is the slowest: a command that ran beside it would overtake it.
    s.v4->reply(*hb4, "CMD", {{"cmd", "sleep 0.5 && echo one"}});
    usleep(20000);
    s.v6->reply(*hb6, "CMD", {{"cmd", "echo two"}});
    usleep(20000);
    s.v4->reply(*hb4, "CMD", {{"cmd", "sleep 0.2 && echo three"}});
    ASSERT_TRUE(s.v4->wait_matching(is_reply, 2, 4000)) << agent.stderr_text();
    auto r4 = s.v4->matching(is_reply);
    auto r6 = s.v6->matching(is_reply);
    ASSERT_EQ(r6.size(), 1u);
    EXPECT_EQ(messages(r4), (std::vector<std::string>{"one\n", "three\n"}));
    EXPECT_EQ(r6[0].get("msg"), "two\n");
    // The order in which the agent sent them, by its own clock: the two
    // servers' receiving threads may note their arrivals the other way round
    // on a loaded machine.
    EXPECT_LE(std::stod(r4[0].get("time")), std::stod(r6[0].get("time")));
    EXPECT_LE(std::stod(r6[0].get("time")), std::stod(r4[1].get("time")));
    EXPECT_TRUE(exits_0_after(agent, SIGTERM));
}

// Behind a running command, eight more wait; a ninth is dropped and said so.
TEST(agent_commands, at_most_eight_commands_wait) {
    fake_server server;
    agent_process agent({"-c", agent_config(server.port(), 1), "-v", "127.0.0.1"});
    auto hb = server.wait_for(is_heartbeat, 3000);
    ASSERT_TRUE(hb.has_value()) << agent.stderr_text();
    server.reply(*hb, "CMD", {{"cmd", "sleep 1 && echo first"}});
    ASSERT_TRUE(agent.wait_stderr("INFO: CMD: sleep 1", 2000));
    std::string dropped = fresh_path("dropped");
    std::vector<std::string> want = {"first\n"};
    for (int i = 1; i <= 8; i++) {
        server.reply(*hb, "CMD", {{"cmd", "echo " + std::to_string(i)}});
        want.push_back(std::to_string(i) + "\n");
    }
    server.reply(*hb, "CMD", {{"cmd", "touch " + dropped}});
    EXPECT_TRUE(agent.wait_stderr("WARN: CMD dropped: 8 commands already waiting", 2000));
    ASSERT_TRUE(server.wait_matching(is_reply, 9, 5000)) << agent.stderr_text();
    usleep(300000);
    EXPECT_EQ(messages(server.matching(is_reply)), want);
    EXPECT_NE(access(dropped.c_str(), F_OK), 0) << "the dropped command ran";

    // Once the queue has room again, commands are taken again.
    size_t from = server.packets().size();
    server.reply(*hb, "CMD", {{"cmd", "echo again"}});
    ASSERT_TRUE(server.wait_matching(is_reply, 1, 3000, from));
    EXPECT_EQ(server.matching(is_reply, from)[0].get("msg"), "again\n");
    EXPECT_TRUE(exits_0_after(agent, SIGTERM));
}

// A command still running at "command_timeout" has its whole group killed;
// the reply is what it printed, or says that it timed out. The queue goes on.
TEST(agent_commands, command_timeout_kills_the_group) {
    fake_server server;
    agent_process agent(
        {"-c", agent_config(server.port(), 1, ", \"command_timeout\": 1"), "-v", "127.0.0.1"});
    auto hb = server.wait_for(is_heartbeat, 3000);
    ASSERT_TRUE(hb.has_value()) << agent.stderr_text();
    std::string pid_file = fresh_path("pid");
    double t0 = mono_now();
    // A background sleep in the group would outlive the shell without the
    // group kill.
    server.reply(*hb, "CMD",
                 {{"cmd", "echo partial && sleep 20 & echo $! > " + pid_file + " && sleep 20"}});
    server.reply(*hb, "CMD", {{"cmd", "sleep 20"}});
    server.reply(*hb, "CMD", {{"cmd", "echo after"}});
    ASSERT_TRUE(server.wait_matching(is_reply, 3, 6000)) << agent.stderr_text();
    auto r = server.matching(is_reply);
    EXPECT_EQ(messages(r),
              (std::vector<std::string>{"partial\n", "timed out after 1 s", "after\n"}));
    EXPECT_NEAR(r[0].at - t0, 1.0, 0.5);
    EXPECT_NEAR(r[1].at - t0, 2.0, 0.7);
    FILE* f = fopen(pid_file.c_str(), "r");
    ASSERT_NE(f, nullptr);
    int bg = 0;
    EXPECT_EQ(fscanf(f, "%d", &bg), 1);
    fclose(f);
    ASSERT_GT(bg, 0);
    for (int i = 0; i < 100 && !process_gone(bg); i++) usleep(10000);
    EXPECT_TRUE(process_gone(bg)) << "the command's background process survived";
    EXPECT_TRUE(exits_0_after(agent, SIGTERM));
}

// A stop kills the running command at once and drops the waiting ones: no
// reply, nothing of them runs, the shutdown notice still goes out.
TEST(agent_commands, stop_drops_the_waiting_commands) {
    fake_server server;
    agent_process agent({"-c", agent_config(server.port(), 1), "-b", "-v", "127.0.0.1"});
    auto hb = server.wait_for(is_heartbeat, 3000);
    ASSERT_TRUE(hb.has_value()) << agent.stderr_text();
    std::string marker = fresh_path("ran");
    server.reply(*hb, "CMD", {{"cmd", "sleep 30"}});
    server.reply(*hb, "CMD", {{"cmd", "touch " + marker}});
    ASSERT_TRUE(agent.wait_stderr("INFO: CMD: touch", 2000));
    double t0 = mono_now();
    EXPECT_TRUE(exits_0_after(agent, SIGTERM));
    EXPECT_LE(mono_now() - t0, 1.0);
    EXPECT_TRUE(server.wait_for([](const received_packet& p) { return p.has("shutdown"); }, 1000)
                    .has_value());
    EXPECT_TRUE(server.matching(is_reply).empty());
    EXPECT_NE(access(marker.c_str(), F_OK), 0) << "a waiting command ran after the stop";
}

// "server_commands" as an array: only a command equal to an entry runs.
TEST(agent_commands, allow_list_runs_only_listed_commands) {
    fake_server server;
    std::string marker = fresh_path("ran");
    agent_process agent(
        {"-c",
         agent_config(server.port(), 1, ", \"server_commands\": [\"echo yes\", \"uptime -p\"]"),
         "-v", "127.0.0.1"});
    auto hb = server.wait_for(is_heartbeat, 3000);
    ASSERT_TRUE(hb.has_value()) << agent.stderr_text();
    for (const char* cmd : {"touch MARKER", "echo yes ", "echo  yes", "echo yes && touch MARKER",
                            "ECHO YES", "echo yes"}) {
        std::string text = cmd;
        size_t at = text.find("MARKER");
        if (at != std::string::npos) text.replace(at, 6, marker);
        server.reply(*hb, "CMD", {{"cmd", text}});
    }
    ASSERT_TRUE(server.wait_matching(is_reply, 1, 3000)) << agent.stderr_text();
    usleep(500000);
    EXPECT_EQ(messages(server.matching(is_reply)), (std::vector<std::string>{"yes\n"}));
    EXPECT_NE(access(marker.c_str(), F_OK), 0) << "a command not listed ran";
    std::string err = agent.stderr_text();
    size_t ignored = 0;
    for (size_t at = err.find("INFO: CMD ignored: not in server_commands"); at != std::string::npos;
         at = err.find("INFO: CMD ignored: not in server_commands", at + 1))
        ignored++;
    EXPECT_EQ(ignored, 5u) << err;
    EXPECT_TRUE(exits_0_after(agent, SIGTERM));
}

// Every command's standard input is /dev/null, also under -d, where the
// agent's own is elsewhere: `wc -c` ends at once with 0.
TEST(agent_commands, stdin_is_empty_under_daemon_mode) {
    fake_server server;
    std::string name = "wctest" + std::to_string(getpid());
    daemon_reaper guard{name};
    agent_process parent({"-c", agent_config(server.port(), 1), "-d", "-n", name, "127.0.0.1"});
    ASSERT_TRUE(ends_with_status(parent, 0, 3000));
    auto hb = server.wait_for(is_heartbeat, 3000);
    ASSERT_TRUE(hb.has_value());
    server.reply(*hb, "CMD", {{"cmd", "wc -c"}});
    ASSERT_TRUE(server.wait_matching(is_reply, 1, 3000)) << "wc -c did not end";
    EXPECT_EQ(server.matching(is_reply)[0].get("msg"), "0\n");
    size_t from = server.packets().size();
    server.reply(*hb, "CMD", {{"cmd", "echo $PPID"}});
    ASSERT_TRUE(server.wait_matching(is_reply, 1, 3000, from));
    pid_t daemon_pid = std::stoi(server.matching(is_reply, from)[0].get("msg"));
    kill(daemon_pid, SIGTERM);
    for (int i = 0; i < 200 && !process_gone(daemon_pid); i++) usleep(10000);
    EXPECT_TRUE(process_gone(daemon_pid)) << "the daemon did not stop";
}
