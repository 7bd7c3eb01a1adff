// The monitors against the real programs they start: df, ping and check
// plug-ins, in process and through the agent binary. Only loopback is ever
// pinged; host texts that must not resolve carry a label of over 63
// characters, so no name query leaves the machine.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "monitors/checks.h"
#include "monitors/disk/disk.h"
#include "monitors/ping/ping_command.h"
#include "monitors/ping/ping_report.h"
#include "platform/child.h"
#include "support/agent_run.h"
#include "support/fake_server.h"
#include "support/files.h"
#include "support/monitor_config.h"
#include "support/records.h"
#include "support/run_job.h"

namespace {

// F_OK asks only whether the path exists, so a file that this user can't read still counts.
bool file_exists(const std::string& path) {
    return access(path.c_str(), F_OK) == 0;
}

// One set for the whole test program, as the monitor thread has one.
child_set& children() {
    // Built on the first call and kept until the program ends, so the tests here that call a
    // monitor in process share one set.
    static child_set set(nullptr, 64);
    return set;
}

const std::string k_plugins = "/usr/lib/nagios/plugins";

// Runs the plug-in command and keeps what it printed and its exit code, so
// that the agent's pairs can be compared with that very run.
std::string recorded(const std::string& plugin_cmd, const std::string& record) {
    // The exit code goes into rc at once, as the next command would overwrite $?. The record then
    // holds the output and, as its last line, the code. The shell's $( ) strips trailing newlines
    // and printf puts one back. The same text and code are passed on, so the agent sees what the
    // plug-in gave. The record path stands in single quotes and must not contain one itself.
    return "out=$(" + plugin_cmd + "); rc=$?; printf '%s\\n' \"$out\" > '" + record +
           "'; echo $rc >> '" + record + "'; printf '%s\\n' \"$out\"; exit $rc";
}

// The pairs a check's output should give, read with a plain split of the
// well-formed label=value[unit];warn;crit;min;max fields those plug-ins print.
kv_list expected_check_pairs(const std::string& name, const std::string& record) {
    // Only the first line of output is compared.
    std::string first = record.substr(0, record.find('\n'));
    // The record ends in a newline, so the search for the last line starts at size - 2 to step
    // over it. For "OK\n0\n" it finds index 2 and reads "0" from index 3. An empty record would
    // make stoi throw.
    int rc = std::stoi(record.substr(record.rfind('\n', record.size() - 2) + 1));
    static const char* const texts[] = {"OK", "WARNING", "CRITICAL", "UNKNOWN"};
    // A code outside 0 to 3, such as the shell's 127 for a command not found, counts as UNKNOWN
    // with code 3.
    int state = rc >= 0 && rc <= 3 ? rc : 3;
    // Without a bar this is npos, and the substr below then takes the whole line as the message.
    size_t bar = first.find('|');
    // A ';' in the message would split the pair on the wire: it goes as ','.
    std::string message = first.substr(0, bar);
    std::replace(message.begin(), message.end(), ';', ',');
    kv_list want = {{name + "_status", texts[state]},
                    {name + "_status_code", std::to_string(state)},
                    {name + "_output", message}};
    if (bar == std::string::npos) return want;
    std::stringstream perf(first.substr(bar + 1));
    // Label, number, unit; the rest from the first ';' is thrown away. "t=2ms;5;9" gives t, 2 and
    // ms, while "load1=0.12;10" gives an empty unit.
    static const std::regex field("([^=]+)=([-0-9.]*)([^;]*).*");
    // Fields are split at white space, so a label with a space in it would come apart here.
    for (std::string piece; perf >> piece;) {
        std::smatch m;
        if (!std::regex_match(piece, m, field)) continue;
        want.emplace_back(name + "_" + m[1].str(), m[2].str());
        // A field without a unit gives one pair, not a second one with an empty value.
        if (m[3].length() > 0) want.emplace_back(name + "_" + m[1].str() + "_uom", m[3].str());
    }
    return want;
}

// Mount points and sizes as df -P prints them, in its order.
std::vector<std::pair<std::string, std::string>> df_sizes() {
    std::vector<std::pair<std::string, std::string>> out;
    std::stringstream lines(run_shell("df -P 2>/dev/null").out);
    std::string line;
    std::getline(lines, line);
    while (std::getline(lines, line)) {
        std::stringstream f(line);
        std::string fs, blocks, used, avail, cap, mount;
        if (!(f >> fs >> blocks >> used >> avail >> cap >> mount)) continue;
        out.emplace_back(mount, std::to_string(std::stoll(blocks) * 1024));
    }
    return out;
}

}  // namespace

// The machine's mounts may change while the test runs (another program
// mounting or a file system that grows): the agent's list must equal df's
// read before and after it, a few tries until the two df readings agree.
TEST(disk_integration, real_df_lists_every_file_system) {
    std::vector<std::pair<std::string, std::string>> before, got;
    std::string value;
    for (int attempt = 0; attempt < 5; ++attempt) {
        before = df_sizes();
        auto msg = new_record();
        ASSERT_TRUE(run_job<disk_df>(default_config(), *msg, children()));
        ASSERT_EQ(msg->count, 3);
        value = msg->pairs[1].value;
        std::vector<std::pair<std::string, std::string>> after = df_sizes();
        got.clear();
        static const std::regex entry("\"((?:[^\"\\\\]|\\\\.)*)\":\\{\"total\":(\\d+),");
        for (std::sregex_iterator it(value.begin(), value.end(), entry), end; it != end; ++it)
            got.emplace_back((*it)[1].str(), (*it)[2].str());
        if (before == after && got == before) break;
        usleep(100000);
    }
    ASSERT_EQ(value.substr(0, 2), "@{");
    ASSERT_EQ(value.back(), '}');
    EXPECT_EQ(value.find(' '), std::string::npos);
    EXPECT_FALSE(got.empty());
    EXPECT_EQ(got, before);
}

TEST(disk_integration, filter_keeps_root_only) {
    config cfg = default_config();
    add_disk_mount(cfg, "/");
    auto msg = new_record();
    ASSERT_TRUE(run_job<disk_df>(cfg, *msg, children()));
    EXPECT_TRUE(
        std::regex_match(std::string(msg->pairs[1].value),
                         std::regex("@\\{\"/\":\\{\"total\":\\d+,\"used\":\\d+,\"free\":\\d+,"
                                    "\"percent\":\\d+\\}\\}")))
        << msg->pairs[1].value;
    snprintf(cfg.disk_mounts[0], 256, "/%s", std::string(70, 'n').c_str());
    EXPECT_FALSE(run_job<disk_df>(cfg, *msg, children()));
}

TEST(ping_integration, loopback_v4_and_v6) {
    for (const char* addr : {"127.0.0.1", "::1"}) {
        std::string why = ping_unavailable(addr);
        if (!why.empty()) GTEST_SKIP() << why;
    }
    config cfg = default_config();
    add_ping_host(cfg, "127.0.0.1");
    add_ping_host(cfg, "::1");
    cfg.ping_count = 1;
    cfg.ping_timeout = 1;
    auto msg = new_record();
    ASSERT_TRUE(run_job<ping_commands>(cfg, *msg, children()));
    kv_list got = pairs_of(*msg);
    ASSERT_EQ(got.size(), 10u);
    EXPECT_EQ(got[0], (std::pair<std::string, std::string>{"plugin", "ping_monitor"}));
    const char* keys[] = {"127_0_0_1_rtt_min", "127_0_0_1_rtt_avg", "127_0_0_1_rtt_max",
                          "127_0_0_1_loss",    "__1_rtt_min",       "__1_rtt_avg",
                          "__1_rtt_max",       "__1_loss"};
    static const std::regex time("\\d+\\.\\d{5}");
    for (int i = 0; i < 8; ++i) {
        EXPECT_EQ(got[1 + i].first, keys[i]);
        if (i % 4 == 3)
            EXPECT_EQ(got[1 + i].second, "0.00000");
        else
            EXPECT_TRUE(std::regex_match(got[1 + i].second, time)) << got[1 + i].second;
    }
    EXPECT_EQ(got[9].first, "_timestamp");
}

TEST(ping_integration, host_text_is_never_shell_syntax) {
    std::string marker = testing::TempDir() + "/" + std::string(70, 'm');
    std::remove(marker.c_str());
    config cfg = default_config();
    add_ping_host(cfg, "127.0.0.1; touch " + marker);
    add_ping_host(cfg, "$(touch " + marker + ")");
    add_ping_host(cfg, unresolvable_host());
    cfg.ping_count = 1;
    cfg.ping_timeout = 1;
    auto msg = new_record();
    ASSERT_TRUE(run_job<ping_commands>(cfg, *msg, children()));
    EXPECT_FALSE(file_exists(marker));
    ASSERT_EQ(msg->count, 14);
    for (int h = 0; h < 3; ++h) {
        EXPECT_STREQ(msg->pairs[1 + 4 * h].value, "inf");
        EXPECT_STREQ(msg->pairs[2 + 4 * h].value, "inf");
        EXPECT_STREQ(msg->pairs[3 + 4 * h].value, "inf");
        EXPECT_STREQ(msg->pairs[4 + 4 * h].value, "100.00000");
    }
    EXPECT_EQ(std::string(msg->pairs[1].key).substr(0, 18), "127_0_0_1__touch__");
}

TEST(checks_integration, real_plugins_as_check_commands) {
    if (access((k_plugins + "/check_load").c_str(), X_OK) != 0)
        GTEST_SKIP() << "monitoring-plugins-basic is not installed";
    std::string dir = testing::TempDir();
    struct plugin_case {
        std::string name;
        std::string cmd;
    } cases[] = {
        {"load", k_plugins + "/check_load -w 1000,1000,1000 -c 2000,2000,2000"},
        {"disk", k_plugins + "/check_disk -w 1% -c 1% -p /"},
        {"users", k_plugins + "/check_users -w 1000 -c 2000"},
    };
    config cfg = default_config();
    for (const auto& c : cases)
        add_check(cfg, c.name, recorded(c.cmd, dir + "/zeb_checks_" + c.name + ".out"));
    auto msg = new_record();
    ASSERT_TRUE(run_job<checks_commands>(cfg, *msg, children()));
    kv_list want = {{"plugin", "nagios_runner"}};
    for (const auto& c : cases) {
        kv_list one =
            expected_check_pairs(c.name, read_text_file(dir + "/zeb_checks_" + c.name + ".out"));
        EXPECT_GT(one.size(), 3u) << c.name << " printed no performance data";
        want.insert(want.end(), one.begin(), one.end());
    }
    kv_list got = pairs_of(*msg);
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.back().first, "_timestamp");
    got.pop_back();
    EXPECT_EQ(got, want);
}

namespace {

// An agent with every monitor but the ones under test pushed far out.
struct agent_run {
    // Declared before the agent: its port goes into the agent's configuration, and members are
    // destroyed in reverse order, so the agent goes first while the server still stands.
    fake_server server;
    std::unique_ptr<agent_process> agent;

    // The plugins text is pasted straight after the last built-in entry, so it must begin with a
    // comma.
    explicit agent_run(const std::string& plugins) {
        std::string cfg = "{\"hb_port\": " + std::to_string(server.port()) +
                          ", \"interval\": 3600, \"plugins\": {"
                          "\"cpu_monitor\": {\"interval\": 3600},"
                          "\"memory_monitor\": {\"interval\": 3600},"
                          "\"network_monitor\": {\"interval\": 3600}" +
                          plugins + "}}";
        agent = std::make_unique<agent_process>(
            std::vector<std::string>{"-c", write_temp_file("zeb.json", cfg), "127.0.0.1"});
    }
};

}  // namespace

TEST(disk_integration, agent_sends_disk_report) {
    agent_run run(",\"disk_monitor\": {\"interval\": 3600, \"mounts\": [\"/\"]}");
    // With an interval of 3600 seconds, a report within this wait can come only from the monitor's
    // first run after the start.
    auto pkt = run.server.wait_type("PLG", 10000, "disk_monitor");
    ASSERT_TRUE(pkt.has_value()) << run.agent->stderr_text();
    ASSERT_GE(pkt->pairs.size(), 3u);
    EXPECT_EQ(pkt->pairs[1].first, "partitions");
    // The prefix shows that "/" is the first entry, and the sizes after it are left open.
    EXPECT_EQ(pkt->pairs[1].second.substr(0, 8), "@{\"/\":{\"");
    EXPECT_EQ(pkt->pairs[2].first, "_timestamp");
}

TEST(disk_integration, agent_sends_nothing_when_no_mount_passes) {
    // The ping report comes after the disk monitor's turn in the same pass.
    agent_run run(",\"disk_monitor\": {\"mounts\": [\"/" + std::string(70, 'n') +
                  "\"]}, \"ping_monitor\": {\"hosts\": [\"" + unresolvable_host() +
                  "\"], \"count\": 1, \"timeout\": 1}");
    // Once this report is in, the disk monitor has had its turn, so a count of zero below means
    // nothing was sent, not that it is still to come. The host can't be resolved, so the test
    // needs no right to ping.
    auto pkt = run.server.wait_type("PLG", 10000, "ping_monitor");
    ASSERT_TRUE(pkt.has_value()) << run.agent->stderr_text();
    EXPECT_EQ(run.server.count("PLG", "disk_monitor"), 0u);
}

TEST(checks_integration, stop_kills_a_running_check) {
    std::string pid_file = testing::TempDir() + "/agent_check_pid";
    // A process number left by an earlier run would be taken for the new check's.
    std::remove(pid_file.c_str());
    // The shell writes its own number and then becomes sleep through exec, which keeps that
    // number. The pid read below is thus the one of the long-running process itself.
    agent_run run(
        ",\"disk_monitor\": {\"interval\": 3600}, \"nagios_runner\": {\"timeout\": 0, "
        "\"commands\": [{\"name\": \"quick\", \"command\": \"echo 'QUICK OK | t=2ms'\"},"
        "{\"name\": \"slow\", \"command\": \"echo $$ > " +
        pid_file + "; exec sleep 300\"}]}");
    pid_t pid = 0;
    for (int i = 0; i < 1000 && pid == 0; ++i) {
        std::ifstream f(pid_file);
        // The file exists for a moment before the number is in it; a failed read sets pid back to
        // 0 and the loop tries again, for about ten seconds in all.
        if (!(f >> pid)) pid = 0;
        if (pid == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_GT(pid, 0) << run.agent->stderr_text();
    ASSERT_TRUE(exits_0_after(*run.agent, SIGTERM, 5000)) << "the agent waited for the check";
    // Signal 0 sends nothing and only asks whether the process exists. A killed child that nobody
    // has reaped would still count as existing.
    EXPECT_EQ(kill(pid, 0), -1) << "the check outlived the agent";
    // A run cut short by the stop is never reported.
    EXPECT_EQ(run.server.count("PLG", "nagios_runner"), 0u);
}

TEST(checks_integration, agent_sends_check_report) {
    agent_run run(
        ",\"disk_monitor\": {\"interval\": 3600}, \"nagios_runner\": {"
        "\"commands\": [{\"name\": \"quick\", \"command\": \"echo 'QUICK OK | t=2ms'\"}]}");
    auto pkt = run.server.wait_type("PLG", 10000, "nagios_runner");
    ASSERT_TRUE(pkt.has_value()) << run.agent->stderr_text();
    // The output is everything before the bar, so the space in front of it stays. "t=2ms" is split
    // into the value 2 and the unit ms.
    kv_list want = {
        {"plugin", "nagios_runner"},   {"quick_status", "OK"}, {"quick_status_code", "0"},
        {"quick_output", "QUICK OK "}, {"quick_t", "2"},       {"quick_t_uom", "ms"}};
    // One more than the expected pairs, so that the timestamp can be read at index want.size().
    ASSERT_GE(pkt->pairs.size(), want.size() + 1);
    EXPECT_EQ(kv_list(pkt->pairs.begin(), pkt->pairs.begin() + want.size()), want);
    EXPECT_EQ(pkt->pairs[want.size()].first, "_timestamp");
}

TEST(ping_integration, agent_sends_ping_report) {
    std::string why = ping_unavailable("127.0.0.1");
    if (!why.empty()) GTEST_SKIP() << why;
    agent_run run(
        ",\"disk_monitor\": {\"interval\": 3600}, \"ping_monitor\": {\"hosts\": "
        "[\"127.0.0.1\"], \"count\": 1, \"timeout\": 1}");
    auto pkt = run.server.wait_type("PLG", 10000, "ping_monitor");
    ASSERT_TRUE(pkt.has_value()) << run.agent->stderr_text();
    // One plugin pair, four for the host and the timestamp. The loss is therefore at index 4.
    ASSERT_GE(pkt->pairs.size(), 6u);
    EXPECT_EQ(pkt->pairs[1].first, "127_0_0_1_rtt_min");
    EXPECT_EQ(pkt->pairs[4], (std::pair<std::string, std::string>{"127_0_0_1_loss", "0.00000"}));
    EXPECT_EQ(pkt->pairs[5].first, "_timestamp");
}
