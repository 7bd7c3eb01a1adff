// The monitor thread in the real agent: which reports go where, in what
// order, and how it stops.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <memory>
#include <regex>
#include <string>

#include "support/agent_run.h"
#include "support/fake_server.h"

namespace {

// The primary on 127.0.0.1 and a secondary on ::1, on the one port that the
// agent uses for every server.

// Every monitor on every pass; lo reported too, so that a network report
// always has an entry.
std::string monitors_config(int port) {
    return write_temp_file("zeb.json",
                           "{\"hb_port\": " + std::to_string(port) +
                               ", \"interval\": 1, \"plugins\": {"
                               "\"cpu_monitor\": {\"interval\": 0},"
                               "\"memory_monitor\": {\"interval\": 0},"
                               "\"disk_monitor\": {\"interval\": 0},"
                               "\"network_monitor\": {\"interval\": 0, \"skip_interfaces\": []}}}");
}

// A monitor thread report's place in a pass.
char pass_rank(const std::string& plugin) {
    if (plugin == "cpu_monitor") return 'c';
    if (plugin == "memory_monitor") return 'm';
    if (plugin == "disk_monitor") return 'd';
    if (plugin == "network_monitor") return 'n';
    return 0;
}

TEST(monitor_thread_run, reports_go_to_the_primary_only_every_pass_in_table_order) {
    server_pair s;
    ASSERT_TRUE(s.ok());
    agent_process agent({"-c", monitors_config(s.v4->port()), "-n", "mon", "127.0.0.1", "::1"});
    ASSERT_TRUE(s.v4->wait_reports("network_monitor", 3, 15000)) << agent.stderr_text();

    std::string ranks;
    for (const auto& p : s.v4->packets()) {
        if (p.type != "PLG") continue;
        if (char r = pass_rank(p.plugin())) ranks += r;
        if (p.plugin() == "network_monitor") {
            EXPECT_EQ(p.get("interfaces").rfind("@{\"lo\":{\"bytes_recv\":", 0), 0u)
                << p.get("interfaces");
        }
    }
    // The disk report depends on the mount table being there; the others
    // come every pass, but for a CPU report right after the first run's
    // one-second gap, whose counters may not have moved yet (no report then).
    EXPECT_TRUE(std::regex_search(ranks, std::regex("^cmd?n(c?md?n){2}"))) << ranks;
    EXPECT_EQ(s.v4->count("PLG", "os_info"), 1u);
    EXPECT_GT(s.v6->count("HTB"), 0u);
    EXPECT_EQ(s.v6->count("PLG"), 0u);
}

TEST(monitor_thread_run, a_refresh_request_on_the_primary_brings_one_more_os_info) {
    server_pair s;
    ASSERT_TRUE(s.ok());
    agent_process agent({"-c", monitors_config(s.v4->port()), "127.0.0.1", "::1"});
    ASSERT_TRUE(s.v4->wait_type("PLG", 5000, "os_info").has_value()) << agent.stderr_text();

    // Asked on the secondary: nothing.
    auto htb = s.v6->wait_type("HTB", 3000);
    ASSERT_TRUE(htb.has_value());
    s.v6->reply(*htb, "ACK", {{"request_update", "1"}});
    usleep(1500000);
    EXPECT_EQ(s.v4->count("PLG", "os_info"), 1u);

    size_t from = s.v4->packets().size();
    htb = s.v4->wait_type("HTB", 3000, "", from);
    ASSERT_TRUE(htb.has_value());
    s.v4->reply(*htb, "ACK", {{"request_update", "1"}});
    auto again = s.v4->wait_type("PLG", 3000, "os_info", from);
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(again->get("zeb_version"), "5.2.4");
    EXPECT_FALSE(again->has("_timestamp"));
    usleep(1500000);
    EXPECT_EQ(s.v4->count("PLG", "os_info"), 2u);
    EXPECT_EQ(s.v6->count("PLG"), 0u);
}

struct stop_case {
    const char* name;
    const char* after;  // the report after which SIGTERM is sent
    int reports;        // how many of them
};

class monitor_thread_stop : public testing::TestWithParam<stop_case> {};

TEST_P(monitor_thread_stop, sigterm_ends_promptly_with_the_notice) {
    server_pair s;
    ASSERT_TRUE(s.ok());
    agent_process agent({"-c", monitors_config(s.v4->port()), "-b", "127.0.0.1", "::1"});
    ASSERT_TRUE(s.v4->wait_reports(GetParam().after, GetParam().reports, 15000))
        << agent.stderr_text();
    size_t cpu_reports = s.v4->count("PLG", "cpu_monitor");
    size_t from = s.v4->packets().size();

    ASSERT_TRUE(exits_0_after(agent, SIGTERM, 2000));
    auto bye = s.v4->wait_for(is_shutdown, 1000, from);
    EXPECT_TRUE(bye.has_value());
    if (std::string(GetParam().after) == "os_info") {
        // Stopped in the CPU monitor's first one-second gap: that report is dropped.
        EXPECT_EQ(cpu_reports, 0u);
        EXPECT_EQ(s.v4->count("PLG", "cpu_monitor"), 0u);
    }
}

INSTANTIATE_TEST_SUITE_P(at, monitor_thread_stop,
                         testing::Values(stop_case{"first_cpu_gap", "os_info", 1},
                                         stop_case{"between_passes", "network_monitor", 2}),
                         [](const testing::TestParamInfo<stop_case>& info) {
                             return info.param.name;
                         });

}  // namespace
