// The server loop's schedule through the real agent: heartbeats that a busy
// server cannot speed up, refresh requests that cannot make it send more than
// one system information report a second, and sockets at any descriptor
// number.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "support/agent_run.h"
#include "support/fake_server.h"

namespace {

std::vector<double> arrival_times(const std::vector<received_packet>& packets,
                                  bool (*pick)(const received_packet&)) {
    std::vector<double> out;
    for (const auto& p : packets)
        if (pick(p)) out.push_back(p.at);
    return out;
}

// The most arrivals that fall into any window of `width` seconds.
size_t most_in_window(const std::vector<double>& times, double width) {
    size_t most = 0;
    for (size_t i = 0; i < times.size(); i++) {
        size_t n = 0;
        for (size_t j = i; j < times.size() && times[j] < times[i] + width; j++) n++;
        most = std::max(most, n);
    }
    return most;
}

bool is_os_info(const received_packet& p) {
    return p.type == "PLG" && p.plugin() == "os_info";
}

}  // namespace

// An answering server with interval 0 or less: one heartbeat a second, not
// one per ACK.
TEST(agent_schedule, interval_zero_or_less_sends_one_heartbeat_a_second) {
    for (int interval : {0, -5}) {
        fake_server server;
        server.set_auto_ack(true);
        agent_process agent({"-c", agent_config(server.port(), interval), "127.0.0.1"});
        auto first = server.wait_for(is_heartbeat, 3000);
        ASSERT_TRUE(first.has_value()) << agent.stderr_text();
        EXPECT_EQ(first->get("interval"), std::to_string(interval));
        usleep(3500000);
        auto times = arrival_times(server.packets(), is_heartbeat);
        EXPECT_LE(most_in_window(times, 1.0), 2u) << interval;
        EXPECT_GE(times.size(), 3u) << "heartbeats stopped";
        EXPECT_LE(times.size(), 6u);
        auto acked = server.wait_for(
            [](const received_packet& p) { return is_heartbeat(p) && p.get("acks") != "0"; }, 2000);
        EXPECT_TRUE(acked.has_value()) << "the ACKs were not counted";
        EXPECT_TRUE(exits_0_after(agent, SIGTERM));
    }
}

// The wall clock stepped back or forward an hour (libfaketime, in the agent
// alone): the heartbeats keep their pace and "time" follows the wall clock.
TEST(agent_schedule, wall_clock_steps_move_no_heartbeat) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "a preloaded library and the sanitizers' runtime do not mix";
#endif
    const char* lib = "/usr/lib/x86_64-linux-gnu/faketime/libfaketimeMT.so.1";
    if (access(lib, R_OK) != 0) GTEST_SKIP() << "libfaketime is not installed";
    fake_server server;
    std::string offset = write_temp_file("offset", "+0\n");
    agent_process agent({"-c", agent_config(server.port(), 1), "127.0.0.1"},
                        {std::string("LD_PRELOAD=") + lib, "FAKETIME_TIMESTAMP_FILE=" + offset,
                         "FAKETIME_NO_CACHE=1", "FAKETIME_DONT_FAKE_MONOTONIC=1"});
    ASSERT_TRUE(server.wait_for(is_heartbeat, 3000).has_value()) << agent.stderr_text();
    for (int step : {-3600, 3600}) {
        std::ofstream(offset) << (step < 0 ? "" : "+") << step << "\n";
        double from = mono_now();
        usleep(3500000);
        auto packets = server.packets();
        EXPECT_LE(largest_heartbeat_gap(packets, from, mono_now()), 1.6) << step;
        std::vector<double> times;
        for (const auto& p : packets)
            if (is_heartbeat(p) && p.at >= from) times.push_back(p.at);
        EXPECT_LE(most_in_window(times, 1.0), 2u) << step;
        ASSERT_FALSE(times.empty());
        EXPECT_NEAR(std::stod(packets.back().get("time")), clock_now() + step, 5.0) << step;
    }
    EXPECT_TRUE(exits_0_after(agent, SIGTERM));
}

// A burst of ACKs that each ask for the system information: reports go out at
// most one a second, and a request is not lost, only put off.
TEST(agent_schedule, refresh_requests_are_rate_limited) {
    fake_server server;
    agent_process agent({"-c", agent_config(server.port(), 1), "-v", "127.0.0.1"});
    auto hb = server.wait_for(is_heartbeat, 3000);
    ASSERT_TRUE(hb.has_value()) << agent.stderr_text();
    ASSERT_TRUE(server.wait_for(is_os_info, 3000).has_value());

    double start = mono_now();
    int sent = 0;
    // About 2,000 a second for 2.5 s.
    while (sent < 10000 && mono_now() < start + 2.5) {
        server.reply(*hb, "ACK", {{"request_update", "1"}});
        if (++sent % 10 == 0) usleep(5000);
    }
    double end = mono_now();
    usleep(1500000);  // the last request is answered within a second
    auto reports = arrival_times(server.packets(), is_os_info);
    ASSERT_GE(reports.size(), 3u) << "the requests were not answered";
    for (size_t i = 2; i < reports.size(); i++)
        EXPECT_GE(reports[i] - reports[i - 1], 0.9) << "reports " << i - 1 << " and " << i;
    EXPECT_LE(reports.size(), static_cast<size_t>(end - start) + 3);
    EXPECT_GT(reports.back(), end - 0.1) << "the requests at the end of the burst were lost";
    size_t from = server.packets().size();
    auto later = server.wait_for(is_heartbeat, 2000, from);
    ASSERT_TRUE(later.has_value());
    EXPECT_GE(std::stoi(later->get("acks")), sent / 2) << "ACKs were not counted";
    EXPECT_TRUE(exits_0_after(agent, SIGTERM));
}

// With the descriptor limit raised and 1,100 descriptors held open, the
// agent's sockets get numbers beyond 1023, which select could not watch.
TEST(agent_schedule, socket_beyond_descriptor_1023_is_read) {
    server_pair s;
    ASSERT_TRUE(s.ok());
    s.v4->set_auto_ack(true);
    s.v6->set_auto_ack(true);
    std::string cfg = agent_config(s.v4->port(), 1);
    std::string script =
        "ulimit -n 4096 || exit 99\n"
        "for fd in $(seq 3 1102); do eval \"exec $fd</dev/null\" || exit 98; done\n"
        "exec \"$0\" \"$@\"\n";
    agent_process agent({"-c", script, ZEB_BINARY, "-c", cfg, "-v", "127.0.0.1", "::1"}, {},
                        "/bin/bash");
    auto hb = s.v6->wait_for(is_heartbeat, 5000);
    if (!hb) {
        auto st = agent.wait_exit(100);
        if (st && agent_process::exit_code(*st) >= 98)
            GTEST_SKIP() << "the shell cannot raise the descriptor limit here";
        FAIL() << "no heartbeat\n" << agent.stderr_text();
    }
    // The agent's own descriptors: the sockets come after the held ones.
    int high = 0;
    for (int fd = 1024; fd < 1200; fd++) {
        std::string link = "/proc/" + std::to_string(agent.pid()) + "/fd/" + std::to_string(fd);
        char target[64] = "";
        ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
        if (n > 0 && std::string(target, n).rfind("socket:", 0) == 0) high++;
    }
    EXPECT_EQ(high, 2) << "both sockets are above descriptor 1023";

    for (fake_server* server : {s.v4.get(), s.v6.get()}) {
        auto acked = server->wait_for(
            [](const received_packet& p) { return is_heartbeat(p) && p.get("acks") != "0"; }, 4000);
        EXPECT_TRUE(acked.has_value()) << "ACKs on a high descriptor were not read";
    }
    size_t from = s.v6->packets().size();
    s.v6->reply(*hb, "CMD", {{"cmd", "echo high"}});
    auto reply = s.v6->wait_for(
        [](const received_packet& p) { return p.get("service") == "command"; }, 3000, from);
    ASSERT_TRUE(reply.has_value()) << agent.stderr_text();
    EXPECT_EQ(reply->get("msg"), "high\n");
    EXPECT_TRUE(exits_0_after(agent, SIGTERM));
}

namespace {

// Timeslices the thread has run (the third field of its schedstat): every
// wakeup is at least one, so the count bounds the wakeups from above.
long timeslices(pid_t pid, pid_t tid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid) +
                     "/schedstat");
    long run_ns = 0, wait_ns = 0, slices = -1;
    in >> run_ns >> wait_ns >> slices;
    return slices;
}

}  // namespace

// At the defaults the main thread sleeps from one heartbeat to the next: over
// 30 s three heartbeats and their three ACKs. A loop that woke every second
// would run 30 timeslices or more; 15 leaves room for the preemptions of a
// loaded machine.
TEST(agent_schedule, idle_main_thread_wakes_once_a_heartbeat) {
    fake_server server;
    server.set_auto_ack(true);
    std::string cfg =
        write_temp_file("zeb.json", "{\"hb_port\": " + std::to_string(server.port()) + "}");
    agent_process agent({"-c", cfg, "127.0.0.1"});
    ASSERT_TRUE(server.wait_matching(is_heartbeat, 1, 5000));
    // Settled: the start-up is behind, the first ACK handled.
    usleep(500000);
    long before = timeslices(agent.pid(), agent.pid());
    if (before < 0) GTEST_SKIP() << "this kernel has no schedstat for threads";
    double start = clock_mono_s();
    usleep(30 * 1000000);
    long after = timeslices(agent.pid(), agent.pid());
    double took = clock_mono_s() - start;
    size_t heartbeats = server.matching(is_heartbeat).size();
    EXPECT_LE(after - before, 15) << "over " << took << " s, " << heartbeats
                                  << " heartbeats in all";
    EXPECT_GE(heartbeats, 3u);
    EXPECT_TRUE(exits_0_after(agent, SIGTERM));
}
