#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "monitors/ping/ping_command.h"
#include "monitors/ping/ping_report.h"
#include "support/files.h"
#include "support/monitor_config.h"
#include "support/records.h"
#include "support/run_job.h"

namespace {

constexpr double k_inf = INFINITY;

}  // namespace

TEST(ping_parse, summary_lines_to_figures) {
    struct parse_case {
        const char* what;
        std::string text;
        double loss, min, avg, max;
        bool found;
    } cases[] = {
        {"real ipv4", fixture_text("ping/ipv4_ok.txt"), 0, 0.041, 0.047, 0.058, true},
        {"real ipv6", fixture_text("ping/ipv6_ok.txt"), 0, 0.026, 0.037, 0.049, true},
        {"no reply", fixture_text("ping/ipv4_no_reply.txt"), 100, k_inf, k_inf, k_inf, false},
        {"partial loss", fixture_text("ping/ipv4_partial.txt"), 33.3333, 1.204, 1.537, 1.870, true},
        {"errors", fixture_text("ping/ipv4_errors.txt"), 100, k_inf, k_inf, k_inf, false},
        {"no output", "", 100, k_inf, k_inf, k_inf, false},
        {"no number before the '%'",
         "1 packets transmitted, x% packet loss\nrtt min/avg/max/mdev = 1/2/3/0 ms\n", 0, 1, 2, 3,
         true},
        {"loss at the start of the line", "50% packet loss\n", 50, k_inf, k_inf, k_inf, false},
        {"no '=' after min/avg/max", "rtt min/avg/max 1/2/3 ms\n", 100, k_inf, k_inf, k_inf, false},
        {"times that do not parse", "rtt min/avg/max = n/a\n", 100, k_inf, k_inf, k_inf, true},
        {"two times only", "round-trip min/avg/max = 1.5/2.5\n", 100, 1.5, 2.5, k_inf, true},
        {"last line without newline", "0% packet loss\nrtt min/avg/max/mdev = 4/5/6/1 ms", 0, 4, 5,
         6, true},
        {"a line past 511 characters is read in pieces", std::string(511, 'z') + "7% packet loss\n",
         7, k_inf, k_inf, k_inf, false},
        {"a loss too long to hold is no figure", std::string(400, '9') + "% packet loss\n", 100,
         k_inf, k_inf, k_inf, false},
        {"blanks after the slashes", "rtt min/avg/max = 1/ 2/\t3 ms\n", 100, 1, 2, 3, true},
        {"a blank before a slash ends the times", "rtt min/avg/max = 1 /2/3 ms\n", 100, 1, k_inf,
         k_inf, true},
        {"words are no times", "rtt min/avg/max = nan/inf/0x10 ms\n", 100, k_inf, k_inf, k_inf,
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ping_figures f = ping_parse(c.text);
        EXPECT_DOUBLE_EQ(f.loss, c.loss);
        EXPECT_DOUBLE_EQ(f.rtt_min, c.min);
        EXPECT_DOUBLE_EQ(f.rtt_avg, c.avg);
        EXPECT_DOUBLE_EQ(f.rtt_max, c.max);
        EXPECT_EQ(f.rtt_found, c.found);
    }
}

TEST(ping_key_prefix, keeps_only_letters_digits_and_underscore) {
    struct prefix_case {
        const char* host;
        const char* prefix;
    } cases[] = {
        {"127.0.0.1", "127_0_0_1"},
        {"::1", "__1"},
        {"web-01.example.org", "web_01_example_org"},
        {"Host_9", "Host_9"},
        {"h\xc3\xa9", "h__"},
        {"127.0.0.1; touch /tmp/x", "127_0_0_1__touch__tmp_x"},
        {"", ""},
    };
    for (const auto& c : cases) {
        char out[300];
        ping_key_prefix(c.host, out);
        EXPECT_STREQ(out, c.prefix) << c.host;
    }
}

TEST(ping_add_host, four_pairs_per_host) {
    auto msg = new_record();
    report_builder b(*msg);
    std::string ok = fixture_text("ping/ipv4_partial.txt");
    ping_add_host(b, "10.0.0.1", ping_parse(ok));
    // Loss read, but no times: the host counts as unreachable.
    std::string lost = "1 packets transmitted, 1 received, 0% packet loss\n";
    ping_add_host(b, "10-0-0-1", ping_parse(lost));
    ping_add_host(b, "", ping_no_reply());
    // A times line whose numbers do not parse keeps them infinite.
    std::string odd = "0% packet loss\nrtt min/avg/max = ?\n";
    ping_add_host(b, "a", ping_parse(odd));
    EXPECT_EQ(pairs_of(*msg), (kv_list{
                                  {"10_0_0_1_rtt_min", "1.20400"},
                                  {"10_0_0_1_rtt_avg", "1.53700"},
                                  {"10_0_0_1_rtt_max", "1.87000"},
                                  {"10_0_0_1_loss", "33.33330"},
                                  {"10_0_0_1_rtt_min", "inf"},
                                  {"10_0_0_1_rtt_avg", "inf"},
                                  {"10_0_0_1_rtt_max", "inf"},
                                  {"10_0_0_1_loss", "100.00000"},
                                  {"_rtt_min", "inf"},
                                  {"_rtt_avg", "inf"},
                                  {"_rtt_max", "inf"},
                                  {"_loss", "100.00000"},
                                  {"a_rtt_min", "inf"},
                                  {"a_rtt_avg", "inf"},
                                  {"a_rtt_max", "inf"},
                                  {"a_loss", "0.00000"},
                              }));
}

TEST(ping_report, a_full_report_keeps_whole_hosts_and_room_for_the_trailer) {
    config cfg = default_config();
    ping_figures f[CFG_MAX_PING_HOSTS];
    for (int i = 0; i < CFG_MAX_PING_HOSTS; ++i) {
        add_ping_host(cfg, "h" + std::to_string(i));
        f[i] = ping_no_reply();
    }
    auto msg = new_record();
    ping_report(*msg, cfg, f, 5.0);
    EXPECT_EQ(ping_hosts_that_fit(), 14);
    // "plugin", 14 hosts and "_timestamp": 58 pairs, 61 with the trailer.
    ASSERT_EQ(msg->count, 1 + 14 * 4 + 1);
    EXPECT_STREQ(msg->pairs[56].key, "h13_loss");
    EXPECT_STREQ(msg->pairs[57].key, "_timestamp");
}

// A host that nothing could be sent to has no pairs; a report with no
// measured host is not sent at all, since 100% loss would tell of an outage.
TEST(ping_report, unmeasured_hosts_have_no_pairs) {
    config cfg = default_config();
    for (const char* h : {"a", "b", "c"}) add_ping_host(cfg, h);
    ping_figures f[CFG_MAX_PING_HOSTS];
    f[0] = ping_unmeasured();
    f[1] = ping_no_reply();
    f[2] = ping_unmeasured();
    auto msg = new_record();
    ASSERT_TRUE(ping_report(*msg, cfg, f, 5.0));
    EXPECT_EQ(pairs_of(*msg), (kv_list{{"plugin", "ping_monitor"},
                                       {"b_rtt_min", "inf"},
                                       {"b_rtt_avg", "inf"},
                                       {"b_rtt_max", "inf"},
                                       {"b_loss", "100.00000"},
                                       {"_timestamp", "5.00000"}}));
    f[1] = ping_unmeasured();
    EXPECT_FALSE(ping_report(*msg, cfg, f, 5.0));
    EXPECT_EQ(msg->count, 0);
}

TEST(ping_commands, no_hosts_sends_nothing) {
    config cfg = default_config();
    auto msg = new_record();
    child_set set;
    EXPECT_FALSE(run_job<ping_commands>(cfg, *msg, set));
    EXPECT_EQ(msg->count, 0);
}
