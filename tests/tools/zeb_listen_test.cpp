// zeb-listen against the real agent and against crafted datagrams, on
// loopback only. Every wait is bounded.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "support/agent_run.h"
#include "support/auth_keys.h"
#include "support/fake_server.h"
#include "support/listener.h"
#include "support/strict_json.h"

namespace {

// One report of each monitor at start, then none for an hour: the output
// holds heartbeats and the start-up reports only.
std::unique_ptr<agent_process> start_agent(const listener& l, const std::string& host) {
    // The host decides whether the agent talks over IPv4 or IPv6 and has to match the address the
    // listener was given. Heartbeats come every second.
    return std::make_unique<agent_process>(std::vector<std::string>{
        "-c", agent_config(l.port(), 1, monitors_every(3600)), "-n", "probe", host});
}

// Counts what has been printed up to now, so callers that expect more lines call it in a loop with
// a deadline.
int count_lines(const listener& l, const std::string& text) {
    int n = 0;
    for (const auto& line : l.lines())
        if (line.find(text) != std::string::npos) n++;
    return n;
}

// The pattern fits only a heartbeat sent before any ACK was counted, hence acks=0 and a zero rtt;
// it has to be tried on the first one.
const std::regex k_heartbeat_line(
    "^\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\\.\\d{3} 127\\.0\\.0\\.1:\\d+ HTB probe "
    "acks=0 rtt=0\\.00000 interval=1 name=probe id=1 time=\\d+\\.\\d{3}$");

}  // namespace

// Checks the human-readable form of the three kinds of line: heartbeat, system information and a
// report that carries JSON.
TEST(zeb_listen_agent, heartbeat_and_report_lines_are_decoded) {
    listener l({});
    ASSERT_NE(l.port(), 0) << l.proc().stderr_text();
    auto agent = start_agent(l, "127.0.0.1");

    auto hb = l.wait_line(" HTB probe ", 5000);
    ASSERT_TRUE(hb.has_value()) << agent->stderr_text();
    EXPECT_TRUE(std::regex_match(*hb, k_heartbeat_line)) << *hb;

    auto info = l.wait_line(" PLG probe plugin=os_info ", 5000);
    ASSERT_TRUE(info.has_value());
    // The agent's version stands here literally and has to follow when the agent's changes.
    EXPECT_NE(info->find(" zeb_version=5.2.4 "), std::string::npos) << *info;
    EXPECT_NE(info->find(" name=probe id=1 time="), std::string::npos) << *info;

    // The '@' JSON of the disk report is shown as JSON, without the '@'.
    auto disk = l.wait_line(" PLG probe plugin=disk_monitor ", 8000);
    ASSERT_TRUE(disk.has_value());
    // The brace directly after '=' shows that the JSON is printed bare, not as a quoted string,
    // and the quote after it that there is at least one partition.
    EXPECT_NE(disk->find(" partitions={\""), std::string::npos) << *disk;
    EXPECT_EQ(disk->find("=@"), std::string::npos) << *disk;

    EXPECT_TRUE(exits_0_after(*agent, SIGTERM));
    EXPECT_TRUE(exits_0_after(l.proc(), SIGTERM));
}

// Judges the receiver's answers by their effect on the agent: its ACK count in later heartbeats,
// and the extra reports that an update request brings.
TEST(zeb_listen_agent, acks_are_counted_by_the_agent) {
    struct ack_case {
        std::vector<std::string> args;
        bool acked;
        bool refreshes;  // extra system information reports
    } cases[] = {
        {{}, true, false},
        {{"--request-update"}, true, true},
        {{"--no-ack"}, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.empty() ? "default" : c.args[0]);
        listener l(c.args);
        ASSERT_NE(l.port(), 0);
        auto agent = start_agent(l, "127.0.0.1");
        if (c.acked) {
            // The agent's own count of ACKs grows heartbeat by heartbeat.
            EXPECT_TRUE(l.wait_line(" HTB probe acks=2 rtt=", 6000).has_value());
        } else {
            // Four heartbeats or more, all still with nothing counted.
            double deadline = mono_now() + 6;
            while (count_lines(l, " HTB probe acks=") < 4 && mono_now() < deadline) usleep(50000);
            // Both counters come from one pass over one snapshot, so a heartbeat printed meanwhile
            // cannot make them differ. Each comparison adds 0 or 1.
            int heartbeats = 0, unacked = 0;
            for (const auto& line : l.lines()) {
                heartbeats += line.find(" HTB probe acks=") != std::string::npos;
                unacked += line.find(" HTB probe acks=0 rtt=0.00000 ") != std::string::npos;
            }
            EXPECT_GE(heartbeats, 4);
            EXPECT_EQ(unacked, heartbeats);
        }
        if (c.refreshes) {
            double deadline = mono_now() + 6;
            while (count_lines(l, "plugin=os_info") < 3 && mono_now() < deadline) usleep(50000);
            // One report belongs to the start, so three mean that at least two were asked for.
            EXPECT_GE(count_lines(l, "plugin=os_info"), 3);
        } else {
            // With an interval of 3600 a second report could only come from a request, which this
            // case must not send.
            EXPECT_EQ(count_lines(l, "plugin=os_info"), 1);
        }
        EXPECT_TRUE(exits_0_after(*agent, SIGTERM));
        EXPECT_TRUE(exits_0_after(l.proc(), SIGTERM));
    }
}

// Parses every line the receiver printed, including those that came while the agent was shutting
// down.
TEST(zeb_listen_agent, json_lines_parse_back) {
    listener l({"--json"});
    ASSERT_NE(l.port(), 0);
    auto agent = start_agent(l, "127.0.0.1");
    // Both kinds of packet must have arrived before the agent is stopped. The lines are read only
    // after the receiver has exited, so the last one is complete.
    ASSERT_TRUE(l.wait_line("\"disk_monitor\"", 8000).has_value());
    ASSERT_TRUE(l.wait_line("\"HTB\"", 5000).has_value());
    EXPECT_TRUE(exits_0_after(*agent, SIGTERM));
    EXPECT_TRUE(exits_0_after(l.proc(), SIGTERM));

    bool saw_heartbeat = false, saw_disk = false;
    for (const auto& line : l.lines()) {
        auto doc = strict_json::parse(line);
        ASSERT_TRUE(doc.has_value()) << line;
        ASSERT_EQ(doc->k, jnode::object_v);
        std::vector<std::string> keys;
        for (const auto& m : doc->members) keys.push_back(m.first);
        // Compared as a list, so the order of the keys counts too, and an additional key fails.
        EXPECT_EQ(keys,
                  (std::vector<std::string>{"time", "source", "port", "size", "type", "pairs"}))
            << line;
        EXPECT_TRUE(std::regex_match(doc->get("time")->text,
                                     std::regex("\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{3}"
                                                "[+-]\\d\\d:\\d\\d")))
            << line;
        EXPECT_EQ(doc->get("source")->text, "127.0.0.1");
        EXPECT_EQ(doc->get("port")->k, jnode::number_v);
        const jnode* pairs = doc->get("pairs");
        ASSERT_EQ(pairs->k, jnode::object_v);
        // conn_send's three pairs close every packet, in order.
        ASSERT_GE(pairs->members.size(), 3u);
        size_t n = pairs->members.size();
        EXPECT_EQ(pairs->members[n - 3].first, "name");
        EXPECT_EQ(pairs->members[n - 3].second.text, "probe");
        EXPECT_EQ(pairs->members[n - 2].first, "id");
        EXPECT_EQ(pairs->members[n - 1].first, "time");
        // Not every HTB packet is a periodic heartbeat; a command's reply has the same type but no
        // acks in front. Requiring rtt picks out the ones meant here.
        if (doc->get("type")->text == "HTB" && pairs->get("rtt") != nullptr) {
            saw_heartbeat = true;
            EXPECT_EQ(pairs->members[0].first, "acks");
            // Numbers sent as plain text stay strings in the JSON; only values marked with '@'
            // become JSON of their own.
            EXPECT_EQ(pairs->members[0].second.k, jnode::string_v);
            EXPECT_EQ(pairs->get("interval")->text, "1");
        }
        const jnode* plugin = pairs->get("plugin");
        if (plugin != nullptr && plugin->text == "disk_monitor") {
            saw_disk = true;
            const jnode* parts = pairs->get("partitions");
            ASSERT_NE(parts, nullptr);
            // A real nested object, not a string that holds JSON text.
            EXPECT_EQ(parts->k, jnode::object_v) << line;
            EXPECT_FALSE(parts->members.empty());
        }
    }
    // Without these two flags the checks inside the conditions could be skipped for every line and
    // the test would still pass.
    EXPECT_TRUE(saw_heartbeat);
    EXPECT_TRUE(saw_disk);
}

// The two commands are separated by a newline because the option refuses ';'. Their outputs come
// back joined in one reply.
TEST(zeb_listen_agent, cmd_reply_is_shown_once_per_agent_over_ipv6) {
    listener l({"--cmd", "echo listen-probe\necho \"two words\""}, "::1");
    ASSERT_NE(l.port(), 0);
    auto agent = start_agent(l, "::1");
    auto reply = l.wait_line(" service=command ", 5000);
    ASSERT_TRUE(reply.has_value()) << agent->stderr_text();
    EXPECT_NE(reply->find("[::1]:"), std::string::npos) << *reply;
    // The reply's line breaks are printed as a backslash and an n, which keeps the packet on one
    // line. The quotes around two words are gone because the agent's shell consumed them.
    EXPECT_NE(reply->find(" HTB probe service=command msg=\"listen-probe\\ntwo words\\n\" "),
              std::string::npos)
        << *reply;
    EXPECT_TRUE(l.proc().wait_stderr("sent CMD to [::1]:", 1000));
    // Later heartbeats bring no second command.
    EXPECT_TRUE(l.wait_line(" HTB probe acks=3 ", 6000).has_value());
    EXPECT_EQ(count_lines(l, " service=command "), 1);
    EXPECT_TRUE(exits_0_after(*agent, SIGTERM));
    // SIGINT instead of the SIGTERM used elsewhere, so both ways of stopping are shown to end with
    // status 0.
    EXPECT_TRUE(exits_0_after(l.proc(), SIGINT));
}

// Sends one malformed datagram for each way decoding can fail, then a good one, all from one
// socket so that the order of the lines can be checked.
TEST(zeb_listen_datagrams, undecodable_ones_are_reported_and_survived) {
    listener l({});
    ASSERT_NE(l.port(), 0);
    fake_server sender;
    auto [dest, dest_len] = l.address();
    std::string good = fake_encode("HTB", {{"acks", "0"}, {"name", "after"}});
    // Three bytes short, the compressed stream never reaches its end.
    std::string cut = good.substr(0, good.size() - 3);
    std::string big(60000, '\0');
    // A fixed formula gives the same scrambled bytes on each run. 60000 bytes still fit into one
    // UDP datagram, whose limit over IPv4 is 65507. The '!' set afterwards gets it past the first
    // check, so that it fails at inflating.
    for (size_t i = 0; i < big.size(); i++) big[i] = static_cast<char>((i * 7919) >> 3);
    big[0] = '!';
    // The cases go deeper step by step: length, leading '!', payload present, payload inflates.
    // substr(5) drops the "!HTB:" of the good frame, so the third case differs from it in the
    // first character only.
    struct junk_case {
        std::string bytes;
        std::string reason;
    } cases[] = {
        {"", "too short"},
        {"!HT", "too short"},
        {"xHTB:" + good.substr(5), "no '!' in front"},
        {"!HTB:", "no payload"},
        {"!HTB:not zlib", "payload does not inflate"},
        {cut, "payload does not inflate"},
        {big, "payload does not inflate"},
    };
    // The first case has no bytes at all; UDP delivers an empty datagram too, and it must give a
    // line like the others.
    for (const auto& c : cases) sender.send_raw(c.bytes.data(), c.bytes.size(), dest, dest_len);
    sender.send_raw(good.data(), good.size(), dest, dest_len);

    // The good frame was sent last, so once its line is there the junk before it has been dealt
    // with.
    ASSERT_TRUE(l.wait_line(" HTB after acks=0 name=after", 3000).has_value());
    auto lines = l.lines();
    // Seven cases and the heartbeat make eight lines. The assertion also guards the indexing
    // below.
    ASSERT_EQ(lines.size(), std::size(cases) + 1);
    for (size_t i = 0; i < std::size(cases); i++) {
        std::string want = " 127.0.0.1:" + std::to_string(sender.port()) +
                           " undecodable datagram of " + std::to_string(cases[i].bytes.size()) +
                           " bytes: " + cases[i].reason;
        EXPECT_NE(lines[i].find(want), std::string::npos) << lines[i];
    }
    // The heartbeat after the junk was answered.
    EXPECT_TRUE(sender.wait_type("ACK", 2000).has_value());
    EXPECT_TRUE(exits_0_after(l.proc(), SIGTERM));
}

TEST(zeb_listen_datagrams, hostile_values_keep_one_line_and_valid_json) {
    const kv_list pairs = {
        {"lines", "a\nb\r\tc"},
        {"esc", "\x1b[2J\x7f"},
        {"bytes", "\xff\xc2\x9b ok \xc3\xa9"},
        {"quote", "say \"hi\" \\ bye"},
        {"empty", ""},
        {"bad", "@{\"x\":}"},
        {"good", "@ {\"a\" : [1, 2.5e-3, true, null],\n \"b\": \"\\u00e9\"} "},
        {"name", "h"},
    };
    struct mode_case {
        bool json;
    } modes[] = {{false}, {true}};
    for (const auto& m : modes) {
        SCOPED_TRACE(m.json ? "json" : "human");
        listener l(m.json ? std::vector<std::string>{"--json"} : std::vector<std::string>{});
        ASSERT_NE(l.port(), 0);
        fake_server sender;
        auto [dest, dest_len] = l.address();
        std::string frame = fake_encode("PLG", pairs);
        sender.send_raw(frame.data(), frame.size(), dest, dest_len);
        ASSERT_TRUE(l.wait_lines(1, 3000));
        EXPECT_TRUE(exits_0_after(l.proc(), SIGTERM));
        auto lines = l.lines();
        ASSERT_EQ(lines.size(), 1u);
        const std::string& line = lines[0];
        for (unsigned char c : line) EXPECT_FALSE(c < 0x20 || c == 0x7f) << line;
        if (!m.json) {
            EXPECT_NE(
                line.find(" PLG h lines=\"a\\nb\\r\\tc\" esc=\"\\x1b[2J\\x7f\" "
                          "bytes=\"\\xff\\xc2\\x9b ok \xc3\xa9\" "
                          "quote=\"say \\\"hi\\\" \\\\ bye\" empty=\"\" bad=\"@{\\\"x\\\":}\" "
                          "good={\"a\":[1,2.5e-3,true,null],\"b\":\"\\u00e9\"} name=h"),
                std::string::npos)
                << line;
            continue;
        }
        auto doc = strict_json::parse(line);
        ASSERT_TRUE(doc.has_value()) << line;
        const jnode* p = doc->get("pairs");
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(p->get("lines")->text, "a\nb\r\tc");
        EXPECT_EQ(p->get("esc")->text, "\x1b[2J\x7f");
        EXPECT_EQ(p->get("bytes")->text, "\xef\xbf\xbd\xc2\x9b ok \xc3\xa9");
        EXPECT_EQ(p->get("quote")->text, "say \"hi\" \\ bye");
        EXPECT_EQ(p->get("empty")->text, "");
        EXPECT_EQ(p->get("bad")->k, jnode::string_v);
        EXPECT_EQ(p->get("bad")->text, "@{\"x\":}");
        const jnode* good = p->get("good");
        ASSERT_EQ(good->k, jnode::object_v);
        ASSERT_EQ(good->get("a")->items.size(), 4u);
        EXPECT_EQ(good->get("a")->items[1].text, "2.5e-3");
        EXPECT_EQ(good->get("b")->text, "\xc3\xa9");
    }
}

TEST(zeb_listen_cli, errors_exit_1_with_a_clear_message) {
    fake_server taken;
    std::string missing = temp_dir() + "/missing.key";
    std::string open_key = key_file({new_key()}, 0640);
    std::string short_key = key_file({"short"});
    struct cli_case {
        std::vector<std::string> args;
        std::string err_has;
    } cases[] = {
        {{"-p", std::to_string(taken.port())}, "Address already in use"},
        {{"-l", "300.1.1.1"}, "bad address '300.1.1.1'"},
        {{"-l", "::g"}, "bad address '::g'"},
        {{"-l", unresolvable_host()}, "not a numeric IPv4 or IPv6 address"},
        {{"-p", "65536"}, "bad port '65536'"},
        {{"-p", "12x"}, "bad port '12x'"},
        {{"--count", "0"}, "bad count '0'"},
        {{"--timeout", "-1"}, "bad timeout '-1'"},
        {{"--cmd", "echo a; echo b"}, "cannot carry ';'"},
        {{"--cmd"}, "option --cmd needs an argument"},
        {{"--bogus"}, "unknown option --bogus"},
        {{"-q"}, "unknown option -q"},
        {{"extra"}, "unexpected argument 'extra'"},
        // A receiver that cannot check what it gets does not start.
        {{"--key-file", missing}, "--key-file " + missing + ": No such file or directory"},
        {{"--key-file", open_key},
         "--key-file " + open_key + ": group or others may read or write it (mode 0640)"},
        {{"--key-file", short_key},
         "--key-file " + short_key + ": key on line 1 is shorter than 32 bytes"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args = {"-l", "127.0.0.1"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        agent_process p(args, {}, ZEB_LISTEN_BINARY);
        ASSERT_TRUE(ends_with_status(p, 1, 3000)) << c.err_has;
        EXPECT_NE(p.stderr_text().find(c.err_has), std::string::npos) << p.stderr_text();
    }
}

// Covers the ways the program ends by itself, without a signal.
TEST(zeb_listen_cli, count_and_timeout_end_it_with_status_0) {
    {
        listener l({"--count", "2"});
        ASSERT_NE(l.port(), 0);
        fake_server sender;
        auto [dest, dest_len] = l.address();
        // Text without the leading '!' cannot be decoded, yet it counts: two such datagrams reach
        // the limit of 2 and each prints a line.
        for (int i = 0; i < 2; i++) sender.send_raw("junk", 4, dest, dest_len);
        ASSERT_TRUE(ends_with_status(l.proc(), 0, 3000));
        EXPECT_EQ(l.lines().size(), 2u);
    }
    {
        // Fractions of a second are accepted, and nothing is sent, so the timeout alone has to end
        // it.
        listener l({"--timeout", "0.3"});
        ASSERT_NE(l.port(), 0);
        ASSERT_TRUE(ends_with_status(l.proc(), 0, 3000));
    }
    {
        agent_process help({"--help"}, {}, ZEB_LISTEN_BINARY);
        ASSERT_TRUE(ends_with_status(help, 0, 3000));
    }
}

// A burst that waits in the socket is read in one go: one wait for the lot,
// not one per datagram. Counted in system calls, not in time.
TEST(zeb_listen_datagrams, a_burst_costs_one_wait) {
    if (access("/usr/bin/strace", X_OK) != 0)
        GTEST_SKIP() << "strace (Debian package strace) is not installed";
    listener l({});
    ASSERT_NE(l.port(), 0);
    // Stopped, so that the whole burst is in the socket before it reads.
    l.proc().signal(SIGSTOP);
    fake_server sender;
    auto [dest, dest_len] = l.address();
    constexpr int k_burst = 100;
    for (int i = 0; i < k_burst; i++) {
        std::string frame = fake_encode(
            "PLG", {{"plugin", "cpu_monitor"}, {"cpu_percent", std::to_string(i)}, {"name", "b"}});
        sender.send_raw(frame.data(), frame.size(), dest, dest_len);
    }
    std::string trace = temp_dir() + "/burst.trace";
    agent_process tracer(
        {"-p", std::to_string(l.proc().pid()), "-e", "trace=ppoll,recvmsg", "-o", trace}, {},
        "/usr/bin/strace");
    bool attached = false;
    for (int i = 0; i < 100 && !attached; i++) {
        attached = tracer.stderr_text().find("attached") != std::string::npos;
        if (!attached) usleep(50000);
    }
    if (!attached) {
        l.proc().signal(SIGCONT);
        GTEST_SKIP() << "strace cannot attach here: " << tracer.stderr_text();
    }
    l.proc().signal(SIGCONT);
    ASSERT_TRUE(l.wait_lines(k_burst, 5000));
    tracer.signal(SIGTERM);
    ASSERT_TRUE(tracer.wait_exit(5000).has_value());
    std::istringstream calls(read_text_file(trace));
    int waits = 0, reads = 0;
    for (std::string line; std::getline(calls, line);) {
        if (line.rfind("ppoll(", 0) == 0) waits++;
        if (line.rfind("recvmsg(", 0) == 0) reads++;
    }
    EXPECT_GE(reads, k_burst);
    // The wait it was stopped in, the one it ends in, and one for a signal's
    // restart: never one per datagram.
    EXPECT_LE(waits, 3) << read_text_file(trace).substr(0, 4000);
    EXPECT_TRUE(exits_0_after(l.proc(), SIGTERM));
}
