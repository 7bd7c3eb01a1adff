// The real agent against fake servers on loopback.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <random>
#include <regex>
#include <string>
#include <vector>

#include "support/agent_run.h"
#include "support/fake_server.h"

namespace {

const char* const k_usage =
    "  -b          Send boot message\n"
    "  -c FILE     Config file (JSON)\n"
    "  -m MSG      Send one-shot message\n"
    "  -n NAME     Override hostname\n"
    "  -d          Daemonize\n"
    "  -v          Verbose (info)\n"
    "  -x          Debug\n"
    "  -h          Help\n"
    "  -t          Check the config file and exit\n"
    "  -T          Run every report once, print it and exit\n"
    "  -V          Print the version and exit\n";

}  // namespace

// Each case gives the arguments, the exit status and a piece of text that must appear on stderr.
// The last case looks for the second host's name, which shows that the agent goes on to the next
// host after one fails to resolve.
TEST(agent_cli, usage_and_exit_statuses) {
    struct cli_case {
        std::vector<std::string> args;
        int code;
        std::string err_has;
    } cases[] = {
        {{"-h"}, 0, "Usage: " ZEB_BINARY " [options] host [host...]\n"},
        {{"-q", "-h"}, 1, "invalid option"},
        {{}, 1, "error: host required\nUsage: "},
        {{"-c"}, 1, "requires an argument"},
        {{"-c", "/nonexistent", unresolvable_host()}, 1, "ERROR: no connections established"},
        {{"-c", "/nonexistent", unresolvable_host(), unresolvable_host() + "y"},
         1,
         "ERROR: cannot resolve " + unresolvable_host() + "y\n"},
    };
    for (const auto& c : cases) {
        run_result r = run_to_end(c.args);
        EXPECT_EQ(r.code, c.code) << r.err;
        EXPECT_NE(r.err.find(c.err_has), std::string::npos) << r.err;
        // Picks the run without arguments and the one with a bare "-c"; both must print the full
        // option list along with the error.
        if (c.code == 1 && c.args.size() < 2) {
            EXPECT_NE(r.err.find(k_usage), std::string::npos);
        }
    }
}

TEST(agent_cli, one_shot_message_sends_one_heartbeat_and_exits) {
    server_pair s;
    ASSERT_TRUE(s.ok());
    // With an interval of 10 seconds no second periodic heartbeat falls due during this short run.
    std::string cfg = agent_config(s.v4->port(), 10);
    double t0 = mono_now();
    run_result r = run_to_end(
        {"-c", cfg, "-n", "probe", "-m", "hello;world", "127.0.0.1", "::1", "127.0.0.1"});
    EXPECT_EQ(r.code, 0) << r.err;
    // The agent must not exit at once after sending. The clock starts before the launch, so
    // startup time counts toward the 0.29 s.
    EXPECT_GE(mono_now() - t0, 0.29);
    // Leaves time for a surplus datagram to arrive, which the exact count and the check for an
    // empty IPv6 server would then catch.
    usleep(200000);
    auto p4 = s.v4->packets();
    ASSERT_EQ(p4.size(), 1u);
    EXPECT_EQ(p4[0].type, "HTB");
    // Comparing the whole list fixes the order of the pairs and rules out extra ones. The time
    // cannot be known beforehand, so it is taken from the packet itself.
    EXPECT_EQ(p4[0].pairs, (kv_list{{"acks", "0"},
                                    {"service", "service"},
                                    {"msg", "hello"},
                                    {"name", "probe"},
                                    {"id", "1"},
                                    {"time", p4[0].get("time")}}))
        << "the ';' in the message splits it on the wire; the piece without '=' is dropped";
    EXPECT_TRUE(s.v6->packets().empty());
}

TEST(agent_run, heartbeats_acks_and_boot_and_shutdown_notices) {
    server_pair s;
    ASSERT_TRUE(s.ok());
    // Acknowledgements are switched on for the IPv4 server alone, so the two connections must
    // report different counts.
    s.v4->set_auto_ack(true);
    std::string cfg = agent_config(s.v4->port(), 1);
    // The first host does not resolve: the primary is the second host.
    agent_process agent(
        {"-c", cfg, "-b", "-x", "-n", "web1", unresolvable_host(), "127.0.0.1", "::1"});
    auto boot = s.v4->wait_type("HTB", 3000);
    ASSERT_TRUE(boot.has_value()) << agent.stderr_text();
    EXPECT_EQ(boot->get("boot"), "1");
    EXPECT_EQ(boot->get("acks"), "0");
    EXPECT_EQ(boot->get("id"), "1");

    auto first = s.v6->wait_type("HTB", 3000);
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(first->pairs[0], (std::pair<std::string, std::string>{"acks", "0"}));
    EXPECT_EQ(first->pairs[1], (std::pair<std::string, std::string>{"rtt", "0.00000"}));
    EXPECT_EQ(first->pairs[2], (std::pair<std::string, std::string>{"interval", "1"}));
    // The boot message to the other server had id 1, so the numbering runs across connections
    // instead of starting anew on each.
    EXPECT_EQ(first->get("id"), "2");
    EXPECT_EQ(s.v6->count("PLG"), 0u) << "reports go to the primary only";

    // Acknowledged heartbeats are counted and timed on that connection only.
    auto acked = s.v4->wait_for(
        [](const received_packet& p) {
            // The rtt test comes first so that std::stoi is not run on the acks of packets without
            // rtt, such as a notice.
            return p.type == "HTB" && p.has("rtt") && std::stoi(p.get("acks")) >= 2;
        },
        5000);
    ASSERT_TRUE(acked.has_value());
    EXPECT_GT(std::stod(acked->get("rtt")), 0.0);
    EXPECT_LT(std::stod(acked->get("rtt")), 1000.0);
    EXPECT_TRUE(agent.wait_stderr("DEBUG: ACK rtt=", 2000));
    EXPECT_TRUE(s.v4->wait_type("PLG", 3000, "os_info").has_value());

    // Marks how many packets have arrived so far; the search for the shutdown notice starts from
    // that position.
    size_t before = s.v4->packets().size();
    ASSERT_TRUE(exits_0_after(agent, SIGTERM));
    auto bye = s.v4->wait_for(is_shutdown, 1000, before);
    ASSERT_TRUE(bye.has_value());
    EXPECT_EQ(bye->pairs[0], (std::pair<std::string, std::string>{"shutdown", "1"}));
    // The notice carries the connection's running count, which is above zero after the
    // acknowledged heartbeats.
    EXPECT_NE(bye->get("acks"), "0");
    std::string err = agent.stderr_text();
    // The start line names the first host given, even though it did not resolve and the second one
    // serves as primary.
    EXPECT_NE(err.find("INFO: zeb_dizu-c 5.2.4 on web1 -> " + unresolvable_host() +
                       " port=" + std::to_string(s.v4->port()) + " interval=1s"),
              std::string::npos)
        << err;
}

TEST(agent_run, server_messages_are_checked_and_answered) {
    server_pair s;
    ASSERT_TRUE(s.ok());
    std::string cfg = agent_config(s.v4->port(), 1);
    agent_process agent({"-c", cfg, "-v", "127.0.0.1", "::1"});
    auto hb4 = s.v4->wait_type("HTB", 3000);
    auto hb6 = s.v6->wait_type("HTB", 3000);
    // The replies below go to the sender addresses of these two heartbeats, so the test cannot
    // continue without both.
    ASSERT_TRUE(hb4 && hb6) << agent.stderr_text();

    // An ACK from another port on the server's address is not counted.
    fake_server other("127.0.0.1");
    other.send("ACK", {}, hb4->from, hb4->from_len);

    // A command on the second connection is answered there only.
    s.v6->reply(*hb6, "CMD", {{"cmd", "printf 'two\\nlines'"}});
    auto reply = s.v6->wait_for(
        [](const received_packet& p) { return p.get("service") == "command"; }, 3000);
    ASSERT_TRUE(reply.has_value());
    // The shell's printf turns the backslash and n into a real newline, which must come through
    // the message unchanged.
    EXPECT_EQ(reply->get("msg"), "two\nlines");
    EXPECT_EQ(reply->type, "HTB");

    // A command that prints nothing is answered with "OK", and 5000 bytes of output are cut to
    // 4095.
    struct cmd_case {
        std::string cmd;
        std::string msg;
    } cases[] = {
        {"true", "OK"},
        {"head -c 5000 /dev/zero | tr '\\000' x", std::string(4095, 'x')},
    };
    for (const auto& c : cases) {
        // Without this start position the second round would find the "OK" reply of the first
        // round and compare the wrong message.
        size_t from = s.v4->packets().size();
        s.v4->reply(*hb4, "CMD", {{"cmd", c.cmd}});
        auto r = s.v4->wait_for(
            [](const received_packet& p) { return p.get("service") == "command"; }, 3000, from);
        ASSERT_TRUE(r.has_value()) << c.cmd;
        EXPECT_EQ(r->get("msg"), c.msg) << c.cmd;
    }
    // None of these three may produce a command reply: an update request that is just logged, an
    // unknown type that carries a cmd pair, and a CMD without one.
    s.v4->reply(*hb4, "UPD", {});
    s.v4->reply(*hb4, "XYZ", {{"cmd", "echo no"}});
    s.v4->reply(*hb4, "CMD", {{"nocmd", "1"}});
    EXPECT_TRUE(
        agent.wait_stderr("INFO: UPD: update requested (not implemented in C version)", 3000));

    // Waiting for a heartbeat that arrives after this point gives an unwanted answer time to show
    // up before the replies are counted.
    size_t from = s.v4->packets().size();
    auto later = s.v4->wait_for(
        [](const received_packet& p) { return p.type == "HTB" && p.has("acks"); }, 3000, from);
    ASSERT_TRUE(later.has_value());
    // This test does not turn on acknowledgements, so a count other than 0 would mean that the ACK
    // from the other port was accepted.
    EXPECT_EQ(later->get("acks"), "0");
    std::string err = agent.stderr_text();
    // The log shows the command as received, with the backslash and n still two characters.
    EXPECT_NE(err.find("INFO: CMD: printf 'two\\nlines'"), std::string::npos) << err;
    size_t replies = 0;
    for (const auto& p : s.v4->packets())
        if (p.get("service") == "command") replies++;
    EXPECT_EQ(replies, 2u) << "only the two commands with a cmd pair were answered";
    EXPECT_TRUE(exits_0_after(agent, SIGINT));
}

// Off, or of a kind that says nothing readable: no CMD runs.
TEST(agent_run, server_commands_off_ignores_cmd) {
    for (const char* value : {"false", "\"off\"", "\"0\"", "null", "{\"echo\": 1}"}) {
        SCOPED_TRACE(value);
        fake_server server;
        std::string cfg =
            agent_config(server.port(), 1, std::string(", \"server_commands\": ") + value);
        agent_process agent({"-c", cfg, "-v", "127.0.0.1"});
        auto hb = server.wait_type("HTB", 3000);
        ASSERT_TRUE(hb.has_value());
        std::string marker = write_temp_file("ran", "") + ".ran";
        server.reply(*hb, "CMD", {{"cmd", "touch " + marker}});
        EXPECT_TRUE(agent.wait_stderr("INFO: CMD ignored: server_commands is off", 3000));
        usleep(300000);
        EXPECT_NE(access(marker.c_str(), F_OK), 0);
        for (const auto& p : server.packets()) EXPECT_NE(p.get("service"), "command");
    }
}

TEST(agent_run, garbage_datagrams_are_dropped_and_heartbeats_keep_their_schedule) {
    fake_server server;
    std::string cfg = agent_config(server.port(), 1);
    agent_process agent({"-c", cfg, "127.0.0.1"});
    auto hb = server.wait_type("HTB", 3000);
    ASSERT_TRUE(hb.has_value());

    // The fixed seed gives the same sequence of random bytes on each run.
    std::mt19937 rng(11);
    std::string big_text(70000, 'a');
    std::vector<std::string> kinds = {
        "!ACK:",
        fake_encode_text("ACK", "a=1").substr(0, 9),
        fake_encode_text("ACK", big_text),
    };
    double end = mono_now() + 3.0;
    int sent = 0;
    // Stops after 3 seconds or 30000 datagrams, whichever comes first.
    while (mono_now() < end && sent < 30000) {
        std::string d;
        // Every fourth datagram is 1 to 1400 random bytes, the others come from the prepared
        // kinds. Numbers 0 to 7 give kinds 0, 1, 2, random, 1, 2, 0, random, so each kind keeps
        // recurring.
        if (sent % 4 == 3) {
            d.resize(1 + rng() % 1400);
            for (auto& ch : d) ch = static_cast<char>(rng());
        } else {
            d = kinds[sent % 3];
        }
        server.send_raw(d.data(), d.size(), hb->from, hb->from_len);
        sent++;
        if (sent % 10 == 0) usleep(1000);
    }
    // Heartbeats kept coming during the flood: none of the gaps exceeds 2.5 s.
    auto packets = server.packets();
    // Starts at the first heartbeat, so if none follows, last does not move and the check for
    // stopped heartbeats fails.
    double last = hb->at;
    for (const auto& p : packets)
        if (is_heartbeat(p)) last = std::max(last, p.at);
    // The gaps are measured only up to the last heartbeat, so silence after it does not show here;
    // the comparison of last with the start covers that case.
    double worst = largest_heartbeat_gap(packets, hb->at, last);
    EXPECT_GT(last, hb->at + 1.5) << "heartbeats stopped during the flood";
    EXPECT_LT(worst, 2.5);
    // The agent runs without -v or -x, and bad datagrams must not make it write anything at that
    // level.
    EXPECT_EQ(agent.stderr_text(), "");
    EXPECT_TRUE(exits_0_after(agent, SIGTERM));
}

TEST(agent_run, sighup_restarts_the_program_found_through_path) {
    fake_server server;
    std::string cfg = agent_config(server.port(), 10);
    std::string dir = dir_of(ZEB_BINARY);
    const char* path = getenv("PATH");
    // The program is started under the bare name "zeb", with its directory put first in PATH. A
    // restart therefore has to search PATH, since the name alone holds no directory.
    agent_process agent({"-c", cfg, "-b", "-v", "127.0.0.1"},
                        {"PATH=" + dir + ":" + (path ? path : "/usr/bin:/bin")}, "zeb");
    // SIGHUP ends a process that has not yet installed a handler, so the signal waits until the
    // boot message shows that the agent is up.
    ASSERT_TRUE(server.wait_for([](const received_packet& p) { return p.has("boot"); }, 3000));
    agent.signal(SIGHUP);
    ASSERT_TRUE(agent.wait_stderr("INFO: restarting...", 3000)) << agent.stderr_text();
    // The second boot message comes from the restarted program and shows that -b was passed on to
    // it.
    ASSERT_TRUE(
        server.wait_matching([](const received_packet& p) { return p.has("boot"); }, 2, 3000))
        << agent.stderr_text();
    // Signal 0 delivers nothing and only checks that the pid exists; exec keeps the pid, while a
    // newly spawned process would have another.
    EXPECT_EQ(kill(agent.pid(), 0), 0) << "the same process runs on";
    EXPECT_FALSE(server.matching(is_shutdown).empty());
    EXPECT_TRUE(exits_0_after(agent, SIGTERM));
}

TEST(agent_run, daemon_mode_detaches_and_stops_on_sigterm) {
    fake_server server;
    std::string cfg = agent_config(server.port(), 1);
    daemon_reaper guard{cfg};
    agent_process parent({"-c", cfg, "-d", "-b", "-x", "-m", "hi", "127.0.0.1"});
    // The process started here must end with status 0 while the detached agent goes on sending.
    ASSERT_TRUE(ends_with_status(parent, 0, 3000));
    // With -d the one-shot message does not end the agent: heartbeats follow.
    auto notice = server.wait_type("HTB", 3000);
    ASSERT_TRUE(notice.has_value());
    EXPECT_EQ(notice->get("boot"), "1");
    EXPECT_EQ(notice->get("msg"), "hi");
    // Periodic heartbeats carry rtt and the notice with the message does not, so this match proves
    // that the agent runs on after it.
    auto hb = server.wait_for([](const received_packet& p) { return p.has("rtt"); }, 3000);
    ASSERT_TRUE(hb.has_value());
    // The daemon's pid is unknown here: a command tells it.
    server.reply(*hb, "CMD", {{"cmd", "echo $PPID $(pwd) $(umask)"}});
    auto reply = server.wait_for(
        [](const received_packet& p) { return p.get("service") == "command"; }, 3000);
    ASSERT_TRUE(reply.has_value());
    std::string msg = reply->get("msg");
    // "OK" would mean that the command printed nothing, and std::stoi throws on text without a
    // leading number.
    ASSERT_FALSE(msg.empty() || msg == "OK") << msg;
    // std::stoi stops at the first blank, so "4321 / 0000" gives 4321.
    pid_t daemon_pid = std::stoi(msg);
    EXPECT_NE(daemon_pid, parent.pid());
    EXPECT_NE(msg.find(" / 0000"), std::string::npos) << "working directory / and umask 0: " << msg;
    kill(daemon_pid, SIGTERM);
    auto bye = server.wait_for(is_shutdown, 3000);
    EXPECT_TRUE(bye.has_value());
    // The daemon is not a child of the test, so waitpid cannot be used on it; this polls for up to
    // 200 times 10 ms, about 2 seconds.
    for (int i = 0; i < 200 && !process_gone(daemon_pid); i++) usleep(10000);
    EXPECT_TRUE(process_gone(daemon_pid));
    // The file's lines come before the fork; everything later goes to syslog.
    std::string err = parent.stderr_text();
    EXPECT_NE(err.find("INFO: loaded config from"), std::string::npos);
    EXPECT_EQ(err.find("connected to"), std::string::npos) << err;
}

// The two flags do not add up: -v after -x takes the debug lines away again, while -x alone at the
// end shows both levels. Without either flag, neither line may appear.
TEST(agent_cli, the_last_of_v_and_x_sets_the_log_level) {
    fake_server server;
    std::string cfg = agent_config(server.port(), 10);
    struct level_case {
        std::vector<std::string> flags;
        bool debug, info;
    } cases[] = {
        {{"-v", "-x"}, true, true},
        {{"-x", "-v"}, false, true},
        {{}, false, false},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args = c.flags;
        // The -m option makes each run a one-shot that ends by itself, so its stderr is complete
        // when it is searched.
        for (const char* a : {"-c", cfg.c_str(), "-m", "x", "127.0.0.1"}) args.push_back(a);
        auto [code, out, err] = run_to_end(args);
        EXPECT_EQ(code, 0);
        EXPECT_EQ(err.find(" zeb DEBUG: config hb_port=") != std::string::npos, c.debug) << err;
        EXPECT_EQ(err.find(" zeb INFO: connected to 127.0.0.1") != std::string::npos, c.info)
            << err;
        // Local time, a blank, "zeb", a blank, the level, a colon, the message.
        static const std::regex line(
            R"((^|\n)\d{4}-\d\d-\d\d \d\d:\d\d:\d\d zeb INFO: connected to 127\.0\.0\.1\n)");
        // The pattern is tied to the start of a line and its final newline, so text before the
        // date or after the address makes it fail.
        EXPECT_EQ(std::regex_search(err, line), c.info) << err;
    }
}
