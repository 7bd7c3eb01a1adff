// zeb-listen --key-file: the real receiver fed crafted datagrams signed by
// the Python tool (its own hmac and zlib), and the real agent; what the
// receiver sends back is checked by the same tool. Loopback only; every wait
// is bounded.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "support/agent_run.h"
#include "support/auth_keys.h"
#include "support/fake_server.h"
#include "support/listener.h"
#include "support/logged.h"

namespace {

std::string heartbeat_text(const std::string& name, const std::string& time) {
    std::string text = "acks=0;rtt=0.00000;interval=1;name=" + name + ";id=1";
    return time.empty() ? text : text + ";time=" + time;
}

std::string ignored(const std::string& reason, int n) {
    return "zeb_listen_ignored_packets_total{reason=\"" + reason + "\"} " + std::to_string(n) +
           "\n";
}

std::string agent_up(const std::string& name) {
    return "zeb_agent_up{agent=\"" + name + "\"} 1";
}

bool has_all(const std::string& body, const std::vector<std::string>& texts) {
    for (const auto& t : texts)
        if (body.find(t) == std::string::npos) return false;
    return true;
}

std::vector<std::string> raw_frames(const std::vector<received_packet>& packets) {
    std::vector<std::string> out;
    for (const auto& p : packets) out.push_back(p.raw);
    return out;
}

}  // namespace

// Each kind of bad datagram is dropped: not printed, not exported, no ACK
// for a heartbeat, counted under its reason and told with -v. The good one,
// signed with the second key, is printed, exported and answered with an ACK
// and a CMD that are signed with the first key and carry "time".
TEST(zeb_listen_auth, bad_datagrams_are_dropped_and_counted_good_ones_pass) {
    std::string first = new_key(), second = new_key();
    std::string keys = key_file({first, second});
    std::string stranger = key_file({new_key()});
    std::string signer = key_file({second});
    for (const std::string addr : {"127.0.0.1", "::1"}) {
        SCOPED_TRACE(addr);
        listener l({"--key-file", keys, "--http", "127.0.0.1:0", "-v", "--cmd", "echo hi",
                    "--request-update"},
                   addr);
        ASSERT_NE(l.port(), 0) << l.proc().stderr_text();
        int http = l.metrics_port();
        ASSERT_NE(http, 0) << l.proc().stderr_text();
        fake_server sender(addr);
        auto [dest, dest_len] = l.address();
        std::string good = py_signed_frame(signer, "HTB", heartbeat_text("good", auth_time_text()));
        struct bad_case {
            std::string frame, reason;
        };
        const bad_case cases[] = {
            {fake_encode_text("HTB", heartbeat_text("unsigned", auth_time_text())), "unsigned"},
            {py_signed_frame(stranger, "HTB", heartbeat_text("forged", auth_time_text())),
             "bad_signature"},
            {fake_encode_text(
                 "HTB", heartbeat_text("upper", auth_time_text()) + ";mac=" + std::string(64, 'A')),
             "bad_signature"},
            {py_signed_frame(signer, "HTB", heartbeat_text("no-time", "")), "clock_skew"},
            {py_signed_frame(signer, "HTB", heartbeat_text("old", auth_time_text(-120))),
             "clock_skew"},
            {py_signed_frame(signer, "HTB", heartbeat_text("ahead", auth_time_text(120))),
             "clock_skew"},
            {py_signed_frame(signer, "PLG", "plugin=cpu_monitor;cpu_percent=99;name=no-time"),
             "clock_skew"},
            {good, "replayed"},
        };
        sender.send_raw(good.data(), good.size(), dest, dest_len);
        for (const auto& c : cases) {
            ASSERT_FALSE(c.frame.empty());
            sender.send_raw(c.frame.data(), c.frame.size(), dest, dest_len);
        }
        auto body = scrape_until(
            http,
            [](const std::string& b) {
                return has_all(b, {ignored("unsigned", 1), ignored("bad_signature", 2),
                                   ignored("clock_skew", 4), ignored("replayed", 1)});
            },
            5000);
        ASSERT_TRUE(body.has_value()) << l.proc().stderr_text();
        EXPECT_NE(body->find(agent_up("good")), std::string::npos);
        for (const char* name : {"unsigned", "forged", "upper", "no-time", "old", "ahead"})
            EXPECT_EQ(body->find("agent=\"" + std::string(name) + "\""), std::string::npos) << name;

        auto lines = l.lines();
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_NE(lines[0].find(" HTB good acks=0 "), std::string::npos) << lines[0];

        std::string from =
            (addr == "::1" ? "[::1]:" : "127.0.0.1:") + std::to_string(sender.port()) + ": ";
        std::string err = l.proc().stderr_text();
        EXPECT_EQ(count_of(err, "zeb-listen: refused "), std::size(cases)) << err;
        for (const char* reason : {"unsigned", "bad_signature", "clock_skew", "replayed"}) {
            size_t want = 0;
            for (const auto& c : cases) want += c.reason == reason;
            EXPECT_EQ(count_of(err, from + reason + "\n"), want) << reason << "\n" << err;
        }
        EXPECT_NE(err.find("refused HTB from " + from + "unsigned\n"), std::string::npos) << err;
        EXPECT_NE(err.find("refused PLG from " + from + "clock_skew\n"), std::string::npos) << err;

        // One heartbeat was good: one ACK and one CMD, both signed.
        ASSERT_TRUE(sender.wait_type("CMD", 3000).has_value());
        usleep(200000);
        auto acks = sender.matching([](const received_packet& p) { return p.type == "ACK"; });
        auto cmds = sender.matching([](const received_packet& p) { return p.type == "CMD"; });
        ASSERT_EQ(acks.size(), 1u);
        ASSERT_EQ(cmds.size(), 1u);
        EXPECT_EQ(acks[0].get("request_update"), "1");
        EXPECT_EQ(cmds[0].get("cmd"), "echo hi");
        std::string first_only = key_file({first});
        EXPECT_EQ(py_verdicts(first_only, raw_frames({acks[0], cmds[0]})),
                  (std::vector<std::string>{"ok", "ok"}));
        EXPECT_TRUE(exits_0_after(l.proc(), SIGTERM));
    }
}

// With --accept-unsigned an unsigned packet passes, counted as such, while a
// forged one is still refused.
TEST(zeb_listen_auth, accept_unsigned_lets_unsigned_ones_through_counted) {
    std::string keys = key_file({new_key()});
    listener l({"--key-file", keys, "--accept-unsigned", "--http", "127.0.0.1:0"});
    ASSERT_NE(l.port(), 0) << l.proc().stderr_text();
    int http = l.metrics_port();
    ASSERT_NE(http, 0) << l.proc().stderr_text();
    fake_server sender;
    auto [dest, dest_len] = l.address();
    const std::string frames[] = {
        fake_encode_text("HTB", heartbeat_text("legacy", auth_time_text())),
        py_signed_frame(key_file({new_key()}), "HTB", heartbeat_text("forged", auth_time_text())),
        py_signed_frame(keys, "HTB", heartbeat_text("signed", auth_time_text())),
    };
    for (const auto& f : frames) sender.send_raw(f.data(), f.size(), dest, dest_len);
    auto body = scrape_until(
        http,
        [](const std::string& b) {
            return has_all(b, {ignored("unsigned", 1), ignored("bad_signature", 1),
                               agent_up("legacy"), agent_up("signed")});
        },
        5000);
    ASSERT_TRUE(body.has_value()) << l.proc().stderr_text();
    EXPECT_EQ(body->find("agent=\"forged\""), std::string::npos);
    ASSERT_TRUE(l.wait_lines(2, 1000));
    auto lines = l.lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].find(" HTB legacy "), std::string::npos) << lines[0];
    EXPECT_NE(lines[1].find(" HTB signed "), std::string::npos) << lines[1];
    // Both heartbeats that passed are answered, signed whatever they were.
    ASSERT_TRUE(
        sender.wait_matching([](const received_packet& p) { return p.type == "ACK"; }, 2, 3000));
    usleep(200000);
    auto acks = sender.matching([](const received_packet& p) { return p.type == "ACK"; });
    EXPECT_EQ(py_verdicts(keys, raw_frames(acks)), (std::vector<std::string>{"ok", "ok"}));
    EXPECT_TRUE(exits_0_after(l.proc(), SIGTERM));
}

// The real agent and the real receiver: halfway through a rotation (each
// signs with a different key, each holds both) they take each other's
// ACKs, commands and reports; with keys that differ nothing is printed or
// exported.
TEST(zeb_listen_auth, agent_and_receiver_work_together_only_with_a_shared_key) {
    std::string a = new_key(), b = new_key();
    {
        SCOPED_TRACE("shared keys");
        listener l({"--key-file", key_file({b, a}), "--http", "127.0.0.1:0", "--cmd", "echo e2e",
                    "--request-update"});
        ASSERT_NE(l.port(), 0) << l.proc().stderr_text();
        int http = l.metrics_port();
        agent_process agent({"-c",
                             agent_config(l.port(), 1,
                                          ", \"auth_key_file\": \"" + key_file({a, b}) + "\"" +
                                              monitors_every(3600)),
                             "-n", "probe", "127.0.0.1"});
        // acks=2: the agent took two signed ACKs; more system information
        // than the one at start: it took their request_update too.
        ASSERT_TRUE(l.wait_line(" HTB probe acks=2 ", 6000).has_value())
            << agent.stderr_text() << l.proc().stderr_text();
        EXPECT_TRUE(l.wait_line(" HTB probe service=command msg=\"e2e\\n\" ", 3000).has_value());
        auto lines = l.lines();
        size_t first_info = 0;
        while (first_info < lines.size() &&
               lines[first_info].find("plugin=os_info") == std::string::npos)
            first_info++;
        EXPECT_TRUE(l.wait_line("plugin=os_info", 3000, first_info + 1).has_value());
        auto body = scrape_until(
            http,
            [](const std::string& s) { return s.find(agent_up("probe")) != std::string::npos; },
            3000);
        ASSERT_TRUE(body.has_value());
        for (const char* reason : {"unsigned", "bad_signature", "clock_skew", "replayed"})
            EXPECT_NE(body->find(ignored(reason, 0)), std::string::npos) << reason;
        EXPECT_EQ(count_of(agent.stderr_text(), " ignored: "), 0u) << agent.stderr_text();
        EXPECT_TRUE(exits_0_after(agent, SIGTERM));
        EXPECT_TRUE(exits_0_after(l.proc(), SIGTERM));
    }
    {
        SCOPED_TRACE("different keys");
        listener l({"--key-file", key_file({a}), "--http", "127.0.0.1:0", "--cmd", "echo e2e"});
        ASSERT_NE(l.port(), 0) << l.proc().stderr_text();
        int http = l.metrics_port();
        agent_process agent(
            {"-c",
             agent_config(l.port(), 1,
                          ", \"auth_key_file\": \"" + key_file({b}) + "\"" + monitors_every(3600)),
             "-n", "probe", "127.0.0.1"});
        // Heartbeats and the reports at start: at least five datagrams.
        auto body = scrape_until(
            http,
            [](const std::string& s) {
                for (int n = 5; n < 100; n++)
                    if (s.find(ignored("bad_signature", n)) != std::string::npos) return true;
                return false;
            },
            8000);
        ASSERT_TRUE(body.has_value()) << agent.stderr_text();
        EXPECT_EQ(body->find("agent=\"probe\""), std::string::npos);
        EXPECT_NE(body->find("zeb_listen_agents 0\n"), std::string::npos);
        EXPECT_TRUE(l.lines().empty());
        EXPECT_TRUE(exits_0_after(agent, SIGTERM));
        EXPECT_TRUE(exits_0_after(l.proc(), SIGTERM));
    }
}
