#include "monitors/network.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "support/files.h"
#include "support/monitor_config.h"
#include "support/records.h"

namespace {

// The result is compared as text, so key order and the lack of spaces matter. The name goes in as
// given: callers pass it already escaped. Deltas are signed because a counter can go down.
std::string entry(const std::string& name, unsigned long long recv, unsigned long long sent,
                  long long d_recv, long long d_sent) {
    return "\"" + name + "\":{\"bytes_recv\":" + std::to_string(recv) +
           ",\"bytes_sent\":" + std::to_string(sent) +
           ",\"bytes_recv_delta\":" + std::to_string(d_recv) +
           ",\"bytes_sent_delta\":" + std::to_string(d_sent) + "}";
}

// One reading with the state expected after it. The time is handed in, not taken from the clock,
// so a scenario can make it stand still or run backwards.
struct step {
    const char* fixture;
    double now;
    std::string want;  // the "interfaces" value, or "" for no report
    int baseline_n;    // samples in the baseline afterwards
    double baseline_ts;
};

// The steps share one baseline, so what a step expects depends on the ones before it.
struct scenario {
    const char* name;
    std::vector<step> steps;
    bool skip_nothing = false;  // an empty skip list instead of the default lo
};

class network_run : public testing::TestWithParam<scenario> {};

TEST_P(network_run, reports_deltas) {
    config cfg = default_config();
    if (GetParam().skip_nothing) cfg.skip_interface_count = 0;
    network_reset_for_test();
    auto msg = new_record();
    int i = 0;
    for (const step& s : GetParam().steps) {
        SCOPED_TRACE(testing::Message() << "step " << i++ << " " << s.fixture);
        std::string text = fixture_text(s.fixture);
        ASSERT_FALSE(text.empty());
        net_iface_sample cur[NET_MAX_IFACES];
        int n = network_parse_dev(text, cur);
        msg->count = 0;
        bool sent = network_step(std::span(cur, static_cast<size_t>(n)), s.now, cfg, *msg);
        EXPECT_EQ(sent, !s.want.empty());
        if (sent) {
            kv_list want = {{"plugin", "network_monitor"}, {"interfaces", s.want}};
            EXPECT_EQ(pairs_of(*msg), want);
        }
        EXPECT_EQ(g_net_prev_n, s.baseline_n);
        EXPECT_EQ(g_net_prev_ts, s.baseline_ts);
    }
}

// The counters go from 1000 to 1500 and from 500 to 800. Deltas are plain byte differences and not
// rates: clock_not_moved expects the same text after half a second as eth0_delta does after ten.
const std::string k_eth0_delta = "@{" + entry("eth0", 1500, 800, 500, 300) + "}";

INSTANTIATE_TEST_SUITE_P(
    cases, network_run,
    testing::Values(scenario{"eth0_delta",
                             {{"network/dev_eth0_before.txt", 100.0, "", 2, 100.0},
                              {"network/dev_eth0_after.txt", 110.0, k_eth0_delta, 2, 110.0}}},
                    scenario{"lo_reported_without_skip_list",
                             {{"network/dev_eth0_before.txt", 100.0, "", 2, 100.0},
                              {"network/dev_eth0_after.txt", 110.0,
                               "@{" + entry("lo", 223456, 223456, 100000, 100000) + "," +
                                   entry("eth0", 1500, 800, 500, 300) + "}",
                               2, 110.0}},
                             true},
                    // Same clock, then a clock set back: nothing, baseline kept; then
                    // deltas against the older baseline.
                    scenario{"clock_not_moved",
                             {{"network/dev_eth0_before.txt", 100.0, "", 2, 100.0},
                              {"network/dev_eth0_after.txt", 100.0, "", 2, 100.0},
                              {"network/dev_lo_only.txt", 90.0, "", 2, 100.0},
                              {"network/dev_eth0_after.txt", 100.5, k_eth0_delta, 2, 100.5}}},
                    // A counter that went down gives negative deltas; a new interface is
                    // left out once and reported from the next run on.
                    scenario{"counter_down_and_new_interface",
                             {{"network/dev_eth0_before.txt", 100.0, "", 2, 100.0},
                              {"network/dev_eth0_reset_wlan0_new.txt", 110.0,
                               "@{" + entry("eth0", 200, 100, -800, -400) + "}", 3, 110.0},
                              {"network/dev_wlan0_known.txt", 120.0,
                               "@{" + entry("eth0", 300, 150, 100, 50) + "," +
                                   entry("wlan0", 9000, 3500, 2000, 500) + "}",
                               3, 120.0}}},
                    // Only skipped or new interfaces: no report, but the baseline moves on.
                    scenario{"all_skipped_or_new",
                             {{"network/dev_lo_only.txt", 100.0, "", 1, 100.0},
                              {"network/dev_lo_only_later.txt", 110.0, "", 1, 110.0},
                              {"network/dev_eth0_after.txt", 120.0, "", 2, 120.0},
                              {"network/dev_eth0_before.txt", 130.0,
                               "@{" + entry("eth0", 1000, 500, -500, -300) + "}", 2, 130.0}}},
                    // An empty reading clears the baseline: the next run only records.
                    scenario{"empty_reading_clears_baseline",
                             {{"network/dev_eth0_before.txt", 100.0, "", 2, 100.0},
                              {"network/dev_headers_only.txt", 110.0, "", 0, 110.0},
                              {"network/dev_eth0_after.txt", 120.0, "", 2, 120.0},
                              {"network/dev_eth0_before.txt", 130.0,
                               "@{" + entry("eth0", 1000, 500, -500, -300) + "}", 2, 130.0}}},
                    // Names holding '"', '\', a control byte and ';' stay valid JSON
                    // that cannot split the record.
                    scenario{"names_escaped",
                             {{"network/dev_odd_names_before.txt", 1.0, "", 4, 1.0},
                              {"network/dev_odd_names_after.txt", 2.0,
                               "@{" + entry("we\\\"ird", 160, 70, 60, 20) + "," +
                                   entry("back\\\\slash", 160, 70, 60, 20) + "," +
                                   entry("ctl\\u0001x", 160, 70, 60, 20) + "," +
                                   entry("a\\u003bb=c", 160, 70, 60, 20) + "}",
                               4, 2.0}}}),
    [](const testing::TestParamInfo<scenario>& info) { return info.param.name; });

TEST(network_run_limit, drops_entries_past_4093_chars_and_tries_shorter_ones) {
    config cfg = default_config();
    network_reset_for_test();
    net_iface_sample cur[NET_MAX_IFACES];
    std::string before = fixture_text("network/dev_many_before.txt");
    std::string after = fixture_text("network/dev_many_after.txt");
    int n = network_parse_dev(before, cur);
    ASSERT_EQ(n, 41);
    auto msg = new_record();
    ASSERT_FALSE(network_step(std::span(cur, static_cast<size_t>(n)), 1.0, cfg, *msg));
    n = network_parse_dev(after, cur);
    ASSERT_TRUE(network_step(std::span(cur, static_cast<size_t>(n)), 2.0, cfg, *msg));

    // 29 entries of the 61-character names fit; the short one behind the
    // eleven that do not fit still does.
    std::string want = "@{";
    for (int i = 0; i < 29; i++) want += (i ? "," : "") + entry(cur[i].name, 2, 2, 1, 1);
    want += "," + entry("e", 2, 2, 1, 1) + "}";
    EXPECT_EQ(std::string(kv_find(*msg, "interfaces")), want);
    EXPECT_LE(want.size(), 4095u);
    EXPECT_EQ(g_net_prev_n, 41);
}

TEST(network_parse, skips_odd_lines_and_keeps_names_and_the_two_counters) {
    std::string text = fixture_text("network/dev_odd_lines.txt");
    net_iface_sample cur[NET_MAX_IFACES];
    ASSERT_EQ(network_parse_dev(text, cur), 2);
    EXPECT_STREQ(cur[0].name, "eth0");
    EXPECT_EQ(cur[0].bytes_recv, 1000u);
    EXPECT_EQ(cur[0].bytes_sent, 500u);
    EXPECT_STREQ(cur[1].name, "eth1");
    // 2^64 - 1, the largest value a 64-bit counter can show, has to come through unchanged.
    EXPECT_EQ(cur[1].bytes_recv, 18446744073709551615u);
    EXPECT_EQ(cur[1].bytes_sent, 42u);

    // A reading without interface lines gives 0, even when the text ends after a single header
    // line.
    for (const char* f : {"network/dev_headers_only.txt", "network/dev_one_header.txt"}) {
        text = fixture_text(f);
        EXPECT_EQ(network_parse_dev(text, cur), 0) << f;
    }
}

TEST(network_parse, reads_at_most_64_interfaces) {
    std::string text = fixture_text("network/dev_headers_only.txt");
    // Received bytes are the first number after the name and sent bytes the ninth, the 7 here. The
    // received count equals the interface's number, so a sample can be traced back to its line.
    for (int i = 0; i < 70; i++)
        text += "  if" + std::to_string(i) + ": " + std::to_string(i) +
                " 0 0 0 0 0 0 0 7 0 0 0 0 0 0 0\n";
    net_iface_sample cur[NET_MAX_IFACES];
    // The array has exactly this many places, so the parser must stop there although six more
    // lines follow.
    ASSERT_EQ(network_parse_dev(text, cur), NET_MAX_IFACES);
    EXPECT_STREQ(cur[63].name, "if63");
    EXPECT_EQ(cur[63].bytes_recv, 63u);
}

}  // namespace

// A pattern has to match the whole name: "lo" doesn't cover lo0. "*" also matches nothing, so veth
// is skipped by veth*, while "?" stands for exactly one character, which takes docker0 but not
// docker10.
TEST(network_skipped, names_and_shell_patterns) {
    config cfg = default_config();
    const char* patterns[] = {"lo", "veth*", "docker?", "br-*", "[ab]x"};
    // Must agree with the number of patterns copied in below, as the count says how many slots are
    // in use.
    cfg.skip_interface_count = 5;
    for (int i = 0; i < 5; ++i) snprintf(cfg.skip_interfaces[i], 64, "%s", patterns[i]);
    struct skip_case {
        const char* name;
        bool skipped;
    } cases[] = {
        {"lo", true},    {"lo0", false},    {"veth", true},      {"veth1a2b", true},
        {"eth0", false}, {"docker0", true}, {"docker10", false}, {"br-1f2e", true},
        {"br0", false},  {"ax", true},      {"cx", false},       {"a;b=c", false},
    };
    for (const auto& c : cases) EXPECT_EQ(network_skipped(cfg, c.name), c.skipped) << c.name;
}

TEST(network_parse_dev, skipped_interfaces_take_no_place) {
    std::string text =
        "Inter-|   Receive                                                |  Transmit\n"
        " face |bytes    packets errs drop fifo frame compressed multicast|bytes    packets errs "
        "drop fifo colls carrier compressed\n";
    // Puts the same number in the first and the ninth column, so received and sent bytes are
    // equal.
    auto line = [](const std::string& name, int v) {
        std::string n = std::to_string(v);
        return name + ": " + n + " 0 0 0 0 0 0 0 " + n + " 0 0 0 0 0 0 0\n";
    };
    // The 150 veth lines come first on purpose: they alone could fill all 64 places before any eth
    // line is reached.
    for (int i = 0; i < 150; ++i) text += line("veth" + std::to_string(i), i);
    for (int i = 0; i < 10; ++i) text += line("eth" + std::to_string(i), 1000 + i);
    config cfg = default_config();
    // Overwrites the first pattern of the default list and leaves the count as it is.
    snprintf(cfg.skip_interfaces[0], 64, "veth*");
    net_iface_sample cur[NET_MAX_IFACES];
    // Given the config, the parser leaves out skipped names while reading, before they take a
    // place, so all ten eth interfaces fit.
    ASSERT_EQ(network_parse_dev(text, cur, &cfg), 10);
    EXPECT_STREQ(cur[9].name, "eth9");
    EXPECT_EQ(cur[9].bytes_sent, 1009u);
    // Without the skip list the first 64 lines take every place.
    EXPECT_EQ(network_parse_dev(text, cur), NET_MAX_IFACES);
    EXPECT_STREQ(cur[63].name, "veth63");
}
