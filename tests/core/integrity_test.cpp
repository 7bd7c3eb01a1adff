// The real agent's reports as a strict server reads them: whole, with their
// name, id and time, whatever outside text they carry; and the failures and
// limits that it must say instead of hiding. Hostile hosts are built in
// namespaces that the tests make (a mount namespace, a network namespace);
// nothing of this machine's own is changed.
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "support/agent_run.h"
#include "support/fake_server.h"
#include "support/logged.h"
#include "support/namespaces.h"
#include "support/strict_report.h"

namespace {

const std::string k_name = "strict-agent";

std::vector<std::string> agent_args(const std::string& cfg_path) {
    return {"-v", "-n", k_name, "-c", cfg_path, "127.0.0.1"};
}

// The agent started through bash, so that a limit can be set before exec.
// Descriptors that the test runner left open are closed first: the agent
// starts with 0, 1 and 2 only, as under a service manager.
std::vector<std::string> shell_args(const std::string& before, const std::string& cfg_path) {
    std::string cmd =
        "for fd in $(ls /proc/$$/fd); do [ \"$fd\" -gt 2 ] && [ -e /proc/$$/fd/$fd ] && "
        "eval \"exec $fd>&-\"; done; " +
        before + "; exec " + std::string(ZEB_BINARY) + " -v -n " + k_name + " -c '" + cfg_path +
        "' 127.0.0.1";
    return {"-c", cmd};
}

std::string value_of(const received_packet& p, const std::string& key) {
    return p.get(key);
}

}  // namespace

// 32 checks and 32 hosts: each report keeps its trailer, stops at a whole
// unit, and the agent says so once per start.
TEST(integrity_agent, full_reports_keep_the_trailer_and_whole_units) {
    fake_server server;
    std::string checks, hosts;
    for (int i = 0; i < 32; i++) {
        checks += std::string(i ? "," : "") + "{\"name\": \"c" + std::to_string(i) +
                  "\", \"command\": \"echo ok\"}";
        hosts += std::string(i ? "," : "") + "\"127.0.0." + std::to_string(i + 1) + "\"";
    }
    std::string cfg = agent_config(
        server.port(), 3600,
        monitors_every(3600, ", \"nagios_runner\": {\"interval\": 1, \"commands\": [" + checks +
                                 "]}, \"ping_monitor\": {\"interval\": 1, \"count\": 1, "
                                 "\"timeout\": 1, \"hosts\": [" +
                                 hosts + "]}"));
    agent_process agent(agent_args(cfg));
    ASSERT_TRUE(server.wait_reports("nagios_runner", 3, 15000)) << agent.stderr_text();
    ASSERT_TRUE(server.wait_reports("ping_monitor", 3, 15000)) << agent.stderr_text();

    for (const auto& r : server.matching(report_of("nagios_runner"))) {
        EXPECT_EQ(strict_check(r, k_name), "");
        // "plugin", 19 whole checks, "_timestamp" and the trailer.
        ASSERT_EQ(r.pairs.size(), 1u + 19 * 3 + 1 + 3);
        EXPECT_EQ(r.pairs[57].first, "c18_output");
        EXPECT_EQ(r.pairs[58].first, "_timestamp");
    }
    for (const auto& r : server.matching(report_of("ping_monitor"))) {
        EXPECT_EQ(strict_check(r, k_name), "");
        ASSERT_EQ(r.pairs.size(), 1u + 14 * 4 + 1 + 3);
        EXPECT_EQ(r.pairs[56].first, "127_0_0_14_loss");
        EXPECT_EQ(r.pairs[57].first, "_timestamp");
    }
    std::string err = agent.stderr_text();
    EXPECT_EQ(count_of(err, "WARN: nagios_runner: 32 checks configured, 19 fit in one report\n"),
              1u)
        << err;
    EXPECT_EQ(count_of(err, "WARN: ping_monitor: 32 hosts configured, 14 fit in one report\n"), 1u)
        << err;
    EXPECT_EQ(count_of(err, "WARN: nagios_runner: 13 checks left out, the report is full\n"), 1u)
        << err;
    EXPECT_EQ(count_of(err, "WARN: ping_monitor: 18 hosts left out, the report is full\n"), 1u)
        << err;
}

// A check that echoes text any local user can write, and a server command
// whose output holds ';': neither adds nor changes a pair.
TEST(integrity_agent, outside_text_adds_no_pair) {
    fake_server server;
    server.set_auto_ack(true);
    std::string cfg = agent_config(
        server.port(), 1,
        monitors_every(3600,
                       ", \"nagios_runner\": {\"interval\": 3600, \"commands\": [{\"name\": \"c\", "
                       "\"command\": \"printf 'OK; name=spoofed|a;b=1\\\\n'\"}]}"));
    agent_process agent(agent_args(cfg));
    auto check = server.wait_type("PLG", 10000, "nagios_runner");
    ASSERT_TRUE(check.has_value()) << agent.stderr_text();
    EXPECT_EQ(strict_check(*check, k_name), "");
    kv_list want = {{"plugin", "nagios_runner"},
                    {"c_status", "OK"},
                    {"c_status_code", "0"},
                    {"c_output", "OK, name=spoofed"},
                    {"c_a_b", "1"}};
    ASSERT_GE(check->pairs.size(), want.size());
    EXPECT_EQ(kv_list(check->pairs.begin(), check->pairs.begin() + want.size()), want);

    auto beat = server.wait_for(is_heartbeat, 5000);
    ASSERT_TRUE(beat.has_value());
    size_t from = server.packets().size();
    // The server's own packet cannot hold a ';' in a value: printf writes it.
    server.reply(*beat, "CMD", {{"cmd", "printf 'a\\073name=evil\\073id=7'"}});
    auto reply = server.wait_for(
        [](const received_packet& p) { return p.type == "HTB" && p.has("service"); }, 5000, from);
    ASSERT_TRUE(reply.has_value()) << agent.stderr_text();
    EXPECT_EQ(strict_check(*reply, k_name), "");
    EXPECT_EQ(value_of(*reply, "msg"), "a,name=evil,id=7");
}

// A mount point named with ';' and '=' in a private mount namespace: the
// partitions JSON decodes to its true name and adds no pair.
TEST(integrity_agent, mount_point_with_semicolon_and_equals) {
    if (system("unshare -m true 2>/dev/null") != 0)
        GTEST_SKIP() << "the kernel refuses a new mount namespace";
    std::string mount_point = temp_dir() + "/x=1;name=evil";
    ASSERT_EQ(mkdir(mount_point.c_str(), 0755), 0);
    fake_server server;
    std::string cfg = agent_config(server.port(), 3600, monitors_every(3600));
    // unshare makes the new namespace's mounts private: the tmpfs is seen by
    // the agent and its df alone.
    agent_process agent(
        {"-m", "sh", "-c",
         "mount -t tmpfs zebtest '" + mount_point + "' && exec " + std::string(ZEB_BINARY) +
             " -v -n " + k_name + " -c '" + cfg + "' 127.0.0.1"},
        {}, "unshare");
    auto disk = server.wait_type("PLG", 10000, "disk_monitor");
    ASSERT_TRUE(disk.has_value()) << agent.stderr_text();
    EXPECT_EQ(strict_check(*disk, k_name), "");
    ASSERT_EQ(disk->pairs.size(), 3u + 3u);
    auto keys = strict_json_keys(value_of(*disk, "partitions"));
    ASSERT_TRUE(keys.has_value()) << value_of(*disk, "partitions");
    EXPECT_EQ(std::count(keys->begin(), keys->end(), mount_point), 1)
        << value_of(*disk, "partitions");
    agent.signal(SIGKILL);
    agent.wait_exit(5000);
    rmdir(mount_point.c_str());
}

// Settings out of range are said, and the banner and -x show what is used.
TEST(integrity_agent, hb_port_out_of_range_keeps_the_default) {
    for (const char* port : {"70000", "0"}) {
        std::string cfg = write_temp_file("zeb.json", std::string("{\"hb_port\": ") + port + "}");
        agent_process agent({"-x", "-n", k_name, "-c", cfg, "-m", "hello", "127.0.0.1"});
        ASSERT_TRUE(ends_with_status(agent, 0, 10000));
        std::string err = agent.stderr_text();
        EXPECT_NE(
            err.find(std::string("WARN: hb_port ") + port + " is out of range; using 50003\n"),
            std::string::npos)
            << err;
        EXPECT_NE(err.find("DEBUG: config hb_port=50003\n"), std::string::npos) << err;
        EXPECT_NE(err.find(" -> 127.0.0.1 port=50003 "), std::string::npos) << err;
    }
}

// A one-shot message keeps its own pairs as far as they leave room for
// the trailer.
TEST(integrity_agent, message_with_many_pairs_keeps_the_trailer) {
    fake_server server;
    std::string cfg = agent_config(server.port(), 3600, monitors_every(3600));
    std::string msg = "start";
    for (int i = 0; i < 70; i++) msg += ";k" + std::to_string(i) + "=" + std::to_string(i);
    agent_process agent({"-v", "-n", k_name, "-c", cfg, "-m", msg, "127.0.0.1"});
    ASSERT_TRUE(ends_with_status(agent, 0, 10000));
    auto p = server.wait_for([](const received_packet& r) { return r.has("msg"); }, 5000);
    ASSERT_TRUE(p.has_value()) << agent.stderr_text();
    EXPECT_EQ(strict_check(*p, k_name), "");
    // acks, service, msg and 57 of the message's own pairs, then the trailer.
    ASSERT_EQ(p->pairs.size(), 63u);
    EXPECT_EQ(p->pairs[59], (std::pair<std::string, std::string>{"k56", "56"}));
    EXPECT_NE(agent.stderr_text().find("WARN: message cut to its first 58 pairs"),
              std::string::npos);
}

// With the descriptor limit so low that opens fail, each failure is logged
// once with its reason, not on every pass.
TEST(integrity_agent, failures_under_a_descriptor_limit_are_logged_once) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizer runtime needs descriptors of its own (it checks types through "
                    "/proc), so a limit of 8 breaks it rather than the agent";
#endif
    fake_server server;
    std::string cfg = agent_config(
        server.port(), 1,
        monitors_every(1,
                       ", \"nagios_runner\": {\"interval\": 1, \"commands\": [{\"name\": "
                       "\"c\", \"command\": \"echo ok\"}]}"));
    agent_process agent(shell_args("ulimit -n 8", cfg), {}, "bash");
    // Three passes of every monitor.
    bool up = agent.wait_stderr("WARN: cannot open /proc/meminfo", 5000);
    std::string err = agent.stderr_text();
    if (!up && err.find("no connections established") != std::string::npos)
        GTEST_SKIP() << "8 descriptors leave no room for the socket here: " << err;
    ASSERT_TRUE(up) << err;
    usleep(3200000);
    err = agent.stderr_text();
    for (const char* line : {"WARN: cannot open /proc/stat: Too many open files\n",
                             "WARN: cannot open /proc/meminfo: Too many open files\n",
                             "WARN: cannot open /proc/net/dev: Too many open files\n",
                             "WARN: cannot start df: Too many open files\n",
                             "WARN: cannot start check c: Too many open files\n"})
        EXPECT_EQ(count_of(err, line), 1u) << line << err;
    // The heartbeats still go: only what needs a descriptor fails.
    EXPECT_GE(server.count("HTB"), 2u);

    // A server command that cannot start is answered with the reason, not "OK".
    auto beat = server.wait_type("HTB", 3000, "", server.packets().size());
    ASSERT_TRUE(beat.has_value());
    server.reply(*beat, "CMD", {{"cmd", "echo ran"}});
    auto reply = server.wait_for(
        [](const received_packet& p) { return p.get("service") == "command"; }, 3000);
    ASSERT_TRUE(reply.has_value()) << agent.stderr_text();
    EXPECT_EQ(reply->get("msg"), "cannot start command: Too many open files");
}

// Under a 128 KB stack limit the agent runs a pass of every monitor and
// stays up: no record and no large buffer lives on a stack.
TEST(integrity_agent, runs_with_a_small_stack) {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "ThreadSanitizer's own frames do not fit a 128 KB stack";
#endif
    fake_server server;
    std::string cfg = agent_config(
        server.port(), 1,
        monitors_every(1,
                       ", \"ping_monitor\": {\"interval\": 1, \"count\": 1, \"timeout\": 1, "
                       "\"hosts\": [\"127.0.0.1\"]}, \"nagios_runner\": {\"interval\": 1, "
                       "\"commands\": [{\"name\": \"c\", \"command\": \"echo 'OK|t=1s'\"}]}"));
    agent_process agent(shell_args("ulimit -s 128", cfg), {}, "bash");
    for (const char* plugin : {"os_info", "cpu_monitor", "memory_monitor", "disk_monitor",
                               "network_monitor", "ping_monitor", "nagios_runner"})
        EXPECT_TRUE(server.wait_reports(plugin, std::string(plugin) == "os_info" ? 1 : 2, 10000))
            << plugin << "\n"
            << agent.stderr_text();
    EXPECT_TRUE(exits_0_after(agent, SIGTERM, 5000));
}

// 150 veth interfaces and a bridge named with ';' and '=': one pattern
// leaves the 150 out without their taking the places of a reading, and the
// name decodes whole from strict JSON.
TEST(integrity_agent, interfaces_skipped_by_pattern_and_named_with_semicolon) {
    std::string skipped;
    // Its interfaces, its fake server and the agent it starts see only the
    // namespace of the thread.
    std::string why = in_namespaces(CLONE_NEWNET, [&] {
        skipped = set_up_network();
        if (!skipped.empty()) return;
        std::string batch = write_temp_file("links", "");
        {
            std::ofstream f(batch);
            for (int i = 0; i < 150; i += 2)
                f << "link add veth" << i << " type veth peer name veth" << i + 1 << "\n";
        }
        if (system(("ip -batch '" + batch + "' && ip link add 'a;b=c' type bridge").c_str()) != 0) {
            skipped = "veth and bridge interfaces cannot be made here";
            return;
        }
        fake_server server;
        std::string cfg = write_temp_file(
            "zeb.json", "{\"hb_port\": " + std::to_string(server.port()) +
                            ", \"interval\": 3600, \"plugins\": {\"cpu_monitor\": {\"interval\": "
                            "3600}, \"memory_monitor\": {\"interval\": 3600}, \"disk_monitor\": "
                            "{\"interval\": 3600}, \"network_monitor\": {\"interval\": 1, "
                            "\"skip_interfaces\": [\"lo\", \"veth*\"]}}}");
        agent_process agent(agent_args(cfg));
        auto net = server.wait_type("PLG", 10000, "network_monitor");
        ASSERT_TRUE(net.has_value()) << agent.stderr_text();
        EXPECT_EQ(strict_check(*net, k_name), "");
        ASSERT_EQ(net->pairs.size(), 3u + 3u);
        auto keys = strict_json_keys(value_of(*net, "interfaces"));
        ASSERT_TRUE(keys.has_value()) << value_of(*net, "interfaces");
        EXPECT_EQ(*keys, std::vector<std::string>{"a;b=c"});
    });
    if (!why.empty()) GTEST_SKIP() << why;
    if (!skipped.empty()) GTEST_SKIP() << skipped;
}
