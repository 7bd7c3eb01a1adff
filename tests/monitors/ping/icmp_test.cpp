#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "monitors/ping/icmp_echoes.h"
#include "monitors/ping/icmp_packet.h"
#include "monitors/ping/ping_command.h"
#include "monitors/ping/ping_runs.h"
#include "protocol/kv_msg.h"
#include "support/addresses.h"
#include "support/agent_run.h"
#include "support/fake_server.h"
#include "support/files.h"
#include "support/in_child.h"
#include "support/monitor_config.h"
#include "support/namespaces.h"
#include "support/records.h"

namespace {

ping_target target(const char* addr) {
    ping_target t;
    t.resolved = true;
    t.addr = numeric_address(addr, 0).ss;
    return t;
}

std::string address_of(const ping_target& t) {
    char buf[INET6_ADDRSTRLEN] = "";
    if (t.addr.ss_family == AF_INET)
        inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in&>(t.addr).sin_addr, buf, sizeof buf);
    else if (t.addr.ss_family == AF_INET6)
        inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6&>(t.addr).sin6_addr, buf,
                  sizeof buf);
    return buf;
}

// Moves the calling thread into a new network namespace whose loopback is up
// and whose sysctls are set as asked; "" or why that was refused.
std::string enter_netns(const sysctl_list& sysctls) {
    if (unshare(CLONE_NEWNET) != 0) return "no new network namespace";
    std::string failed = set_up_network(sysctls);
    if (!failed.empty()) return failed;
    // IPv6 on the new loopback takes a moment to leave its tentative state.
    usleep(200000);
    return "";
}

// Runs body in a child process inside such a namespace.
std::string in_netns(const sysctl_list& sysctls, const std::function<std::string()>& body) {
    return in_child([&]() -> std::string {
        std::string refused = enter_netns(sysctls);
        return refused.empty() ? body() : "SKIP " + refused;
    });
}

// Pings 127.0.0.1 and ::1 once each; "" when both answered.
std::string both_loopbacks_answer(icmp_mode mode, int count = 2) {
    ping_target t[2] = {target("127.0.0.1"), target("::1")};
    std::vector<ping_figures> f = run_echoes(mode, t, count, 2);
    std::string out;
    for (int i = 0; i < 2; ++i) {
        if (f[i].loss != 0 || !f[i].rtt_found || !std::isfinite(f[i].rtt_max) ||
            f[i].rtt_min > f[i].rtt_avg || f[i].rtt_avg > f[i].rtt_max)
            out += address_of(t[i]) + ": loss " + std::to_string(f[i].loss) + "\n";
    }
    return out;
}

}  // namespace

TEST(name_lookups, numbers_names_and_failures) {
    const char hosts[5][256] = {"127.0.0.1", "::1", "localhost", "", ""};
    char(*h)[256] = const_cast<char(*)[256]>(hosts);
    snprintf(h[4], 256, "%s", unresolvable_host().c_str());
    auto t0 = std::chrono::steady_clock::now();
    std::vector<ping_target> t = resolve_hosts(hosts, 2000);
    ASSERT_EQ(t.size(), 5u);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
    EXPECT_TRUE(t[0].resolved);
    EXPECT_EQ(address_of(t[0]), "127.0.0.1");
    EXPECT_EQ(address_of(t[1]), "::1");
    ASSERT_TRUE(t[2].resolved);
    EXPECT_FALSE(t[3].resolved);
    EXPECT_FALSE(t[4].resolved);
    // The first address, as the ping command takes it.
    std::string line = run_shell("ping -c 1 -W 1 localhost 2>/dev/null").out;
    line = line.substr(0, line.find('\n'));
    EXPECT_NE(line.find("(" + address_of(t[2]) + ")"), std::string::npos) << line;
}

TEST(icmp_path, probe_names_one_way) {
    icmp_mode m = icmp_probe();
    EXPECT_STRNE(icmp_mode_text(m), "");
    EXPECT_STREQ(icmp_mode_text(icmp_mode::datagram), "ping: ICMP datagram sockets");
    EXPECT_STREQ(icmp_mode_text(icmp_mode::raw), "ping: raw ICMP sockets");
    EXPECT_STREQ(icmp_mode_text(icmp_mode::command), "ping: ping command");
}

TEST(icmp_path, raw_sockets_as_root) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root for raw sockets";
    EXPECT_CHILD_OK(in_netns({{"/proc/sys/net/ipv4/ping_group_range", "1 0"}}, [] {
        if (icmp_probe() != icmp_mode::raw) return std::string("probe did not choose raw");
        return both_loopbacks_answer(icmp_mode::raw);
    }));
}

TEST(icmp_path, datagram_sockets_where_the_group_range_admits) {
    EXPECT_CHILD_OK(in_netns({{"/proc/sys/net/ipv4/ping_group_range", "0 2147483647"}}, [] {
        if (icmp_probe() != icmp_mode::datagram)
            return std::string("probe did not choose datagram");
        return both_loopbacks_answer(icmp_mode::datagram);
    }));
}

TEST(icmp_path, hosts_that_never_answer) {
    EXPECT_CHILD_OK(in_netns(
        {{"/proc/sys/net/ipv4/ping_group_range", "0 2147483647"},
         {"/proc/sys/net/ipv4/icmp_echo_ignore_all", "1"},
         {"/proc/sys/net/ipv6/icmp/echo_ignore_all", "1"}},
        [] {
            std::string out;
            for (icmp_mode mode : {icmp_mode::datagram, icmp_mode::raw}) {
                ping_target t[2] = {target("127.0.0.1"), target("::1")};
                auto t0 = std::chrono::steady_clock::now();
                std::vector<ping_figures> f = run_echoes(mode, t, 2, 1);
                double took =
                    std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
                // count - 1 + timeout seconds.
                if (took < 1.9 || took > 2.5) out += "pass took " + std::to_string(took) + "\n";
                for (const auto& x : f)
                    if (x.rtt_found || x.loss != 100) out += "a reply counted\n";
            }
            return out;
        }));
}

// The agent's figures and the ping command's, side by side on loopback. A
// loaded machine may delay one echo of either by more than a millisecond:
// a few tries, until one pair of runs agrees within it.
TEST(icmp_path, same_report_as_the_ping_command) {
    icmp_mode mode = icmp_probe();
    if (mode == icmp_mode::command) GTEST_SKIP() << "no ICMP socket may be opened here";
    for (const char* addr : {"127.0.0.1", "::1"}) {
        SCOPED_TRACE(addr);
        std::string cmd = std::string("ping -c 3 -W 2 ") + addr + " 2>/dev/null";
        std::string text;
        ping_figures ours{}, theirs{};
        for (int attempt = 0; attempt < 5; ++attempt) {
            std::thread command([&] { text = run_shell(cmd).out; });
            ping_target t[1] = {target(addr)};
            ours = run_echoes(mode, t, 3, 2)[0];
            command.join();
            theirs = ping_parse(text);
            auto near = [](double a, double b) { return std::fabs(a - b) <= 1.0; };
            if (theirs.rtt_found && ours.rtt_found && ours.loss == theirs.loss &&
                near(ours.rtt_min, theirs.rtt_min) && near(ours.rtt_avg, theirs.rtt_avg) &&
                near(ours.rtt_max, theirs.rtt_max))
                break;
        }
        ASSERT_TRUE(theirs.rtt_found) << text;
        EXPECT_EQ(ours.loss, theirs.loss);
        EXPECT_TRUE(ours.rtt_found);
        EXPECT_NEAR(ours.rtt_min, theirs.rtt_min, 1.0);
        EXPECT_NEAR(ours.rtt_avg, theirs.rtt_avg, 1.0);
        EXPECT_NEAR(ours.rtt_max, theirs.rtt_max, 1.0);
    }
}

TEST(ping_job, pairs_in_host_order_as_the_command_path_gives) {
    icmp_mode mode = icmp_probe();
    if (mode == icmp_mode::command) GTEST_SKIP() << "no ICMP socket may be opened here";
    config cfg = default_config();
    for (const auto& h : {std::string("127.0.0.1"), unresolvable_host(), std::string("::1")})
        add_ping_host(cfg, h);
    cfg.ping_count = 0;  // counts as 1
    cfg.ping_timeout = 1;
    auto msg = new_record();
    auto t0 = std::chrono::steady_clock::now();
    ASSERT_TRUE(run_ping_way(*msg, cfg, mode));
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(1));
    kv_list got = pairs_of(*msg);
    ASSERT_EQ(got.size(), 14u);
    EXPECT_EQ(got[0], (std::pair<std::string, std::string>{"plugin", "ping_monitor"}));
    EXPECT_EQ(got[1].first, "127_0_0_1_rtt_min");
    EXPECT_EQ(got[4], (std::pair<std::string, std::string>{"127_0_0_1_loss", "0.00000"}));
    std::string bad(70, 'x');
    EXPECT_EQ(got[5], (std::pair<std::string, std::string>{bad + "_invalid_rtt_min", "inf"}));
    EXPECT_EQ(got[8], (std::pair<std::string, std::string>{bad + "_invalid_loss", "100.00000"}));
    EXPECT_EQ(got[9].first, "__1_rtt_min");
    EXPECT_EQ(got[12], (std::pair<std::string, std::string>{"__1_loss", "0.00000"}));
    EXPECT_EQ(got[13].first, "_timestamp");

    cfg.ping_host_count = 0;
    EXPECT_FALSE(run_ping_way(*msg, cfg, mode));
    EXPECT_EQ(msg->count, 0);
}

namespace {

// Answers the echo requests to 127.0.0.1 that it sees, one way each in
// turn: twice (a duplicate), with a sequence number never sent, with a
// destination-unreachable error, with another identifier. The kernel itself
// answers nothing (icmp_echo_ignore_all).
void odd_responder(int fd, const std::atomic<bool>& stop) {
    uint8_t buf[1500];
    int seen = 0;
    while (!stop.load()) {
        pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, 50) <= 0) continue;
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n < 28) continue;
        size_t ihl = static_cast<size_t>(buf[0] & 0x0f) * 4;
        uint8_t* icmp = buf + ihl;
        size_t len = static_cast<size_t>(n) - ihl;
        if (icmp[0] != 8) continue;
        sockaddr_in to = {};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        uint8_t out[1500];
        size_t out_len = len;
        memcpy(out, icmp, len);
        out[0] = 0;
        int kind = seen++;
        if (kind == 1) out[7] ^= 0x55;  // a sequence number never sent
        if (kind == 3) out[5] ^= 0x55;  // another program's identifier
        if (kind == 2) {                // an error quoting the request
            out[0] = 3;
            out[1] = 1;
            memset(out + 4, 0, 4);
            memcpy(out + 8, buf, ihl + 8);
            out_len = 8 + ihl + 8;
        }
        out[2] = out[3] = 0;
        uint16_t sum = icmp_checksum({out, out_len});
        out[2] = static_cast<uint8_t>(sum >> 8);
        out[3] = static_cast<uint8_t>(sum);
        for (int copies = kind == 0 ? 2 : 1; copies > 0; --copies)
            sendto(fd, out, out_len, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    }
}

}  // namespace

// Of four echoes only the first counts: its duplicate, a reply to a sequence
// number never sent, an error and another identifier's reply count as lost.
TEST(icmp_path, only_matching_first_replies_count) {
    EXPECT_CHILD_OK(in_netns({{"/proc/sys/net/ipv4/ping_group_range", "0 2147483647"},
                              {"/proc/sys/net/ipv4/icmp_echo_ignore_all", "1"}},
                             [] {
                                 std::string out;
                                 for (icmp_mode mode : {icmp_mode::raw, icmp_mode::datagram}) {
                                     int fd =
                                         socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP);
                                     if (fd < 0)
                                         return std::string("SKIP no raw socket for the responder");
                                     std::atomic<bool> stop{false};
                                     std::thread responder(odd_responder, fd, std::cref(stop));
                                     ping_target t[1] = {target("127.0.0.1")};
                                     std::vector<ping_figures> f = run_echoes(mode, t, 4, 1);
                                     stop = true;
                                     responder.join();
                                     close(fd);
                                     if (!f[0].rtt_found || f[0].loss != 75)
                                         out += std::string(icmp_mode_text(mode)) + ": loss " +
                                                std::to_string(f[0].loss) + "\n";
                                 }
                                 return out;
                             }));
}

namespace {

struct way_case {
    const char* name;
    const char* group_range;  // net.ipv4.ping_group_range of the namespace
    bool unprivileged;        // the agent runs as nobody, without capabilities
    const char* log;          // the INFO line that names the way
};

class ping_way : public testing::TestWithParam<way_case> {};

}  // namespace

// The agent itself, in a network namespace of the test thread's own: which
// way it pings follows what it may open, and each way reports loopback.
// Without CAP_NET_RAW and outside the group range the ping command does it,
// with the raw socket that its file capability gives it.
TEST_P(ping_way, the_agent_names_its_way_and_reports_loopback) {
    const way_case& c = GetParam();
    // Raw sockets and a changed user want root.
    if (geteuid() != 0 && c.group_range[0] == '1') GTEST_SKIP() << "needs root";
    std::string failure;
    std::string refused;
    std::thread t([&] {
        refused = enter_netns({{"/proc/sys/net/ipv4/ping_group_range", c.group_range}});
        if (!refused.empty()) return;
        fake_server server;
        std::string cfg =
            agent_config(server.port(), 3600,
                         monitors_every(3600,
                                        ", \"ping_monitor\": {\"interval\": 3600, \"count\": 2, "
                                        "\"timeout\": 1, \"hosts\": [\"127.0.0.1\", \"::1\"]}"));
        // Readable by nobody.
        chmod(dir_of(cfg).c_str(), 0755);
        chmod(cfg.c_str(), 0644);
        std::vector<std::string> args = {"-c", cfg, "-v", "127.0.0.1"};
        std::string program;
        if (c.unprivileged) {
            args.insert(args.begin(),
                        {"--reuid=65534", "--regid=65534", "--clear-groups", ZEB_BINARY});
            program = "setpriv";
        }
        agent_process agent(args, {}, program);
        if (!agent.wait_stderr(c.log, 5000)) {
            failure = "no \"" + std::string(c.log) + "\":\n" + agent.stderr_text();
            return;
        }
        auto report = server.wait_type("PLG", 8000, "ping_monitor");
        if (!report) {
            failure = "no ping report:\n" + agent.stderr_text();
            return;
        }
        for (const char* prefix : {"127_0_0_1", "__1"}) {
            std::string p = prefix;
            if (report->get(p + "_loss") != "0.00000" || report->get(p + "_rtt_max") == "inf")
                failure += p + ": loss " + report->get(p + "_loss") + ", max " +
                           report->get(p + "_rtt_max") + "\n";
        }
    });
    t.join();
    if (!refused.empty()) GTEST_SKIP() << refused;
    EXPECT_EQ(failure, "");
}

INSTANTIATE_TEST_SUITE_P(
    ways, ping_way,
    testing::Values(way_case{"datagram", "0 2147483647", false, "ping: ICMP datagram sockets"},
                    way_case{"raw", "1 0", false, "ping: raw ICMP sockets"},
                    way_case{"command", "1 0", true, "ping: ping command"}),
    [](const testing::TestParamInfo<way_case>& info) { return info.param.name; });
