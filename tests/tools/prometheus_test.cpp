// The mapping from recorded and hostile packets to series, the expiry and
// the bounds, on a fake clock. Every exposition made here is also checked
// against the text format's grammar.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "prom_store.h"
#include "prom_text.h"
#include "protocol/packet.h"
#include "protocol/text_escape.h"
#include "support/agent_run.h"
#include "support/exposition.h"
#include "support/fake_server.h"
#include "support/files.h"
#include "support/records.h"

namespace {

// A packet as the receiver gets it: "TYPE payload-text", or "@file" for a
// recorded payload (the type in its name: shutdown, boot and heartbeat are
// HTB, the reports PLG).
struct packet {
    std::string type;
    std::string text;
};

packet recorded(const std::string& name) {
    // Any other name counts as a plugin report: "cpu" gives PLG and prometheus/cpu.txt. A new
    // recording of an HTB packet has to be listed here, or it is fed under the wrong type.
    bool htb = name == "heartbeat" || name == "boot" || name == "shutdown";
    return {htb ? "HTB" : "PLG", fixture_text("prometheus/" + name + ".txt")};
}

std::unique_ptr<kv_msg> decode(const packet& p) {
    bool ok = false;
    // Encoding and decoding again gives the store what the real decoder hands out, with its
    // effects on the text, such as a blank dropped at the start of a value.
    auto m = decode_frame(fake_encode_text(p.type, p.text), &ok);
    // EXPECT, because ASSERT returns from the function and so works only in one that returns void.
    EXPECT_TRUE(ok);
    return m;
}

// The fraction .125 is an eighth, exact in binary, so adding whole seconds stays exact and the
// timestamps can be compared as text.
constexpr double k_wall = 1706702400.125;

// Moves both clocks by the same amount from unrelated starting points: at(200) holds 1200 and
// 1706702600.125. If the store took one for the other, silence would come out more than a billion
// seconds wrong.
prom_time at(double seconds) {
    return {1000 + seconds, k_wall + seconds};
}

// Takes one packet through decoding, counting and ingestion, after which it can be rendered. Calls
// that leave out source and port share one sender, and that is what lets a report without a name
// find its agent; a test that wants another sender gives its own address.
void feed(prom_store& s, const packet& p, double t = 0, const std::string& source = "192.0.2.1",
          int port = 40000) {
    // The message is freed when feed returns, so whatever a later render shows must be held by the
    // store itself.
    auto m = decode(p);
    s.count_datagram(true);
    s.ingest(*m, source, port, at(t));
}

// Every exposition made here is read strictly; a fault fails the test.
std::vector<std::string> check_exposition(const std::string& text) {
    std::vector<std::string> samples;
    EXPECT_EQ(exposition_fault(text, &samples), "");
    return samples;
}

// The time of rendering is separate from the time of feeding: a test ages its agents by rendering
// later, with no waiting.
std::string render(prom_store& s, double t = 0) {
    std::string out;
    s.render(out, at(t));
    return out;
}

// The sample lines of the named families, in the order of the exposition.
std::vector<std::string> lines_of(const std::string& exposition,
                                  const std::vector<std::string>& families) {
    std::vector<std::string> out;
    // The whole text is checked even when one family is asked for, so a fault in another family
    // fails the test too.
    for (const auto& line : check_exposition(exposition)) {
        // The name ends at the labels or, without labels, at the blank before the value:
        // "zeb_listen_agents 3" gives "zeb_listen_agents". Comparing whole names keeps zeb_load1
        // apart from zeb_load15.
        std::string name = line.substr(0, line.find_first_of("{ "));
        // The order of families has no effect on the result, but a family named twice would bring
        // its lines twice.
        for (const auto& f : families)
            if (name == f) out.push_back(line);
    }
    return out;
}

}  // namespace

// Numbers are compared as text, so the digits matter as well as the value: 60.20000 has to keep
// its zeros. The host label of a ping is the key prefix, 127_0_0_1, not the address.
TEST(prometheus, recorded_reports_map_to_series) {
    struct mapping_case {
        const char* report;
        // Families may be asked for that the recording does not fill. The memory case names 13 and
        // expects 9 lines: the four swap families must be missing, not zero.
        std::vector<std::string> families;
        // In the order of the exposition: family by family, with the mounts, interfaces or hosts
        // in the same order under each family.
        std::vector<std::string> lines;
    } cases[] = {
        {"heartbeat",
         {"zeb_agent_up", "zeb_agent_last_heartbeat_timestamp_seconds", "zeb_agent_acks_total",
          "zeb_agent_rtt_seconds"},
         {"zeb_agent_up{agent=\"web-1\"} 1",
          "zeb_agent_last_heartbeat_timestamp_seconds{agent=\"web-1\"} 1706702400.125",
          "zeb_agent_acks_total{agent=\"web-1\"} 5",
          "zeb_agent_rtt_seconds{agent=\"web-1\"} 0.00021000"}},
        {"os_info",
         {"zeb_agent_info"},
         {"zeb_agent_info{agent=\"web-1\",kernel=\"6.18.44-fc-v5701\",node=\"vm\","
          "machine=\"x86_64\",distro_id=\"debian\",distro_version_id=\"12\","
          "zeb_version=\"5.2.4\",owner=\"ops team\"} 1"}},
        {"cpu",
         {"zeb_cpu_usage_percent", "zeb_cpu_user_percent", "zeb_cpu_system_percent",
          "zeb_cpu_idle_percent", "zeb_cpu_iowait_percent", "zeb_load1", "zeb_load5", "zeb_load15",
          "zeb_cpu_cores", "zeb_uptime_seconds"},
         {"zeb_cpu_usage_percent{agent=\"web-1\"} 60.20000",
          "zeb_cpu_user_percent{agent=\"web-1\"} 50.90000",
          "zeb_cpu_system_percent{agent=\"web-1\"} 9.30000",
          "zeb_cpu_idle_percent{agent=\"web-1\"} 39.70000",
          "zeb_cpu_iowait_percent{agent=\"web-1\"} 0.10000", "zeb_load1{agent=\"web-1\"} 4.93000",
          "zeb_load5{agent=\"web-1\"} 3.91000", "zeb_load15{agent=\"web-1\"} 2.67000",
          "zeb_cpu_cores{agent=\"web-1\"} 15", "zeb_uptime_seconds{agent=\"web-1\"} 2159"}},
        {"memory",
         {"zeb_memory_total_bytes", "zeb_memory_used_bytes", "zeb_memory_available_bytes",
          "zeb_memory_free_bytes", "zeb_memory_used_percent", "zeb_memory_buffers_bytes",
          "zeb_memory_cached_bytes", "zeb_memory_active_bytes", "zeb_memory_inactive_bytes",
          "zeb_swap_total_bytes", "zeb_swap_used_bytes", "zeb_swap_free_bytes",
          "zeb_swap_used_percent"},
         {"zeb_memory_total_bytes{agent=\"web-1\"} 25272975360",
          "zeb_memory_used_bytes{agent=\"web-1\"} 2376769536",
          "zeb_memory_available_bytes{agent=\"web-1\"} 22896205824",
          "zeb_memory_free_bytes{agent=\"web-1\"} 20711186432",
          "zeb_memory_used_percent{agent=\"web-1\"} 9.4",
          "zeb_memory_buffers_bytes{agent=\"web-1\"} 26628096",
          "zeb_memory_cached_bytes{agent=\"web-1\"} 2339373056",
          "zeb_memory_active_bytes{agent=\"web-1\"} 1240043520",
          "zeb_memory_inactive_bytes{agent=\"web-1\"} 2691035136"}},
        {"disk",
         {"zeb_disk_total_bytes", "zeb_disk_used_bytes", "zeb_disk_free_bytes",
          "zeb_disk_used_percent"},
         {"zeb_disk_total_bytes{agent=\"web-1\",mount=\"/dev\"} 12627881984",
          "zeb_disk_total_bytes{agent=\"web-1\",mount=\"/dev/shm\"} 25272975360",
          "zeb_disk_total_bytes{agent=\"web-1\",mount=\"/\"} 270553174016",
          "zeb_disk_total_bytes{agent=\"web-1\",mount=\"/srv/data\"} 4096",
          "zeb_disk_total_bytes{agent=\"web-1\",mount=\"/sys/fs/cgroup\"} 12636487680",
          "zeb_disk_used_bytes{agent=\"web-1\",mount=\"/dev\"} 0",
          "zeb_disk_used_bytes{agent=\"web-1\",mount=\"/dev/shm\"} 8192",
          "zeb_disk_used_bytes{agent=\"web-1\",mount=\"/\"} 19781832704",
          "zeb_disk_used_bytes{agent=\"web-1\",mount=\"/srv/data\"} 0",
          "zeb_disk_used_bytes{agent=\"web-1\",mount=\"/sys/fs/cgroup\"} 0",
          "zeb_disk_free_bytes{agent=\"web-1\",mount=\"/dev\"} 12627881984",
          "zeb_disk_free_bytes{agent=\"web-1\",mount=\"/dev/shm\"} 25272967168",
          "zeb_disk_free_bytes{agent=\"web-1\",mount=\"/\"} 82963447808",
          "zeb_disk_free_bytes{agent=\"web-1\",mount=\"/srv/data\"} 4096",
          "zeb_disk_free_bytes{agent=\"web-1\",mount=\"/sys/fs/cgroup\"} 12636487680",
          "zeb_disk_used_percent{agent=\"web-1\",mount=\"/dev\"} 0",
          "zeb_disk_used_percent{agent=\"web-1\",mount=\"/dev/shm\"} 1",
          "zeb_disk_used_percent{agent=\"web-1\",mount=\"/\"} 20",
          "zeb_disk_used_percent{agent=\"web-1\",mount=\"/srv/data\"} 0",
          "zeb_disk_used_percent{agent=\"web-1\",mount=\"/sys/fs/cgroup\"} 0"}},
        {"network",
         {"zeb_network_received_bytes_total", "zeb_network_sent_bytes_total"},
         {"zeb_network_received_bytes_total{agent=\"web-1\",interface=\"lo\"} 1003684190",
          "zeb_network_received_bytes_total{agent=\"web-1\",interface=\"ifb0\"} 0",
          "zeb_network_received_bytes_total{agent=\"web-1\",interface=\"ifb1\"} 0",
          "zeb_network_received_bytes_total{agent=\"web-1\",interface=\"eth0\"} 47171122",
          "zeb_network_sent_bytes_total{agent=\"web-1\",interface=\"lo\"} 1003684190",
          "zeb_network_sent_bytes_total{agent=\"web-1\",interface=\"ifb0\"} 0",
          "zeb_network_sent_bytes_total{agent=\"web-1\",interface=\"ifb1\"} 0",
          "zeb_network_sent_bytes_total{agent=\"web-1\",interface=\"eth0\"} 65944"}},
        {"ping",
         {"zeb_ping_rtt_min_seconds", "zeb_ping_rtt_avg_seconds", "zeb_ping_rtt_max_seconds",
          "zeb_ping_loss_ratio"},
         {"zeb_ping_rtt_min_seconds{agent=\"web-1\",host=\"127_0_0_1\"} 0.00003500",
          "zeb_ping_rtt_min_seconds{agent=\"web-1\",host=\"__1\"} 0.00001500",
          "zeb_ping_rtt_avg_seconds{agent=\"web-1\",host=\"127_0_0_1\"} 0.00003500",
          "zeb_ping_rtt_avg_seconds{agent=\"web-1\",host=\"__1\"} 0.00001500",
          "zeb_ping_rtt_max_seconds{agent=\"web-1\",host=\"127_0_0_1\"} 0.00003500",
          "zeb_ping_rtt_max_seconds{agent=\"web-1\",host=\"__1\"} 0.00001500",
          "zeb_ping_loss_ratio{agent=\"web-1\",host=\"127_0_0_1\"} 0.0000000",
          "zeb_ping_loss_ratio{agent=\"web-1\",host=\"__1\"} 0.0000000"}},
        // check_load warns at 8 here; the disk check's message had a ';',
        // which the agent sends as ','.
        {"checks",
         {"zeb_check_status", "zeb_check_perfdata"},
         {"zeb_check_status{agent=\"web-1\",check=\"load\"} 1",
          "zeb_check_status{agent=\"web-1\",check=\"root_disk\"} 0",
          "zeb_check_status{agent=\"web-1\",check=\"crit\"} 2",
          "zeb_check_perfdata{agent=\"web-1\",check=\"load\",label=\"load1\"} 8.580",
          "zeb_check_perfdata{agent=\"web-1\",check=\"load\",label=\"load5\"} 8.400",
          "zeb_check_perfdata{agent=\"web-1\",check=\"load\",label=\"load15\"} 6.640",
          "zeb_check_perfdata{agent=\"web-1\",check=\"root_disk\",label=\"/\",uom=\"B\"} "
          "23289921536",
          "zeb_check_perfdata{agent=\"web-1\",check=\"crit\",label=\"code\"} 2"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.report);
        // A new store for each case, so a series can come only from the report under test.
        prom_store s;
        feed(s, recorded(c.report));
        // Comparing whole vectors catches extra, missing, repeated and misplaced lines alike.
        EXPECT_EQ(lines_of(render(s), c.families), c.lines);
    }
}

// Ping times arrive in milliseconds and loss in percent; the series are in seconds and a ratio.
// 12.00000 becomes 0.01200000 by moving the point three places, 33.33330 becomes 0.3333330 by
// moving it two, and 1e3 comes out as 1. An unreachable host's inf shows as +Inf beside a loss of
// 1, so the host stays visible.
TEST(prometheus, report_variants_map_as_the_agent_means_them) {
    struct variant_case {
        const char* what;
        // Fed in order at time 0 from one sender. The case without a name needs this: its second
        // packet has only the heartbeat before it to say whose it is. In the replacement case the
        // second report has no cpu_iowait, so the first one's value must go and not linger.
        std::vector<packet> packets;
        // The check case turns on where a check's name ends: my_status_status with
        // my_status_status_code gives the check my_status, and my_status_status_x=3 is then its
        // label status_x. A _uom pair becomes the uom label of its value, the value U gives no
        // line, and b_=5 gives an empty label.
        std::vector<std::string> families;
        // The last case shows what makes an agent known: a boot notice and a report of an unknown
        // plugin each give zeb_agent_up, while the ACK that names b gives nothing. The notices do
        // not count as heartbeats, so the acks and the heartbeat time stay out.
        std::vector<std::string> lines;
    } cases[] = {
        {"memory with swap",
         {{"PLG",
           "plugin=memory_monitor;memory_total=8192000000;memory_used=2048000000;"
           "memory_available=6144000000;memory_free=1024000000;memory_percent=25.0;"
           "swap_total=2048000000;swap_used=512000000;swap_free=1536000000;swap_percent=25.0;"
           "_timestamp=1.0;name=a"}},
         {"zeb_swap_total_bytes", "zeb_swap_used_bytes", "zeb_swap_free_bytes",
          "zeb_swap_used_percent"},
         {"zeb_swap_total_bytes{agent=\"a\"} 2048000000",
          "zeb_swap_used_bytes{agent=\"a\"} 512000000",
          "zeb_swap_free_bytes{agent=\"a\"} 1536000000",
          "zeb_swap_used_percent{agent=\"a\"} 25.0"}},
        {"unreachable and partly reachable hosts",
         {{"PLG",
           "plugin=ping_monitor;gone_rtt_min=inf;gone_rtt_avg=inf;gone_rtt_max=inf;"
           "gone_loss=100.00000;h_rtt_min=12.00000;h_rtt_avg=1234.50000;h_rtt_max=1e3;"
           "h_loss=33.33330;_loss=100.00000;_timestamp=1.0;name=a"}},
         {"zeb_ping_rtt_min_seconds", "zeb_ping_rtt_avg_seconds", "zeb_ping_rtt_max_seconds",
          "zeb_ping_loss_ratio"},
         {"zeb_ping_rtt_min_seconds{agent=\"a\",host=\"gone\"} +Inf",
          "zeb_ping_rtt_min_seconds{agent=\"a\",host=\"h\"} 0.01200000",
          "zeb_ping_rtt_avg_seconds{agent=\"a\",host=\"gone\"} +Inf",
          "zeb_ping_rtt_avg_seconds{agent=\"a\",host=\"h\"} 1.23450000",
          "zeb_ping_rtt_max_seconds{agent=\"a\",host=\"gone\"} +Inf",
          "zeb_ping_rtt_max_seconds{agent=\"a\",host=\"h\"} 1",
          "zeb_ping_loss_ratio{agent=\"a\",host=\"gone\"} 1.0000000",
          "zeb_ping_loss_ratio{agent=\"a\",host=\"h\"} 0.3333330",
          "zeb_ping_loss_ratio{agent=\"a\",host=\"\"} 1.0000000"}},
        // Two hosts that differ only in '.' and '-' share a key prefix: the
        // first one's series stand, the second's would repeat them.
        {"hosts sharing a key prefix",
         {{"PLG", "plugin=ping_monitor;a_b_loss=0.00000;a_b_loss=100.00000;_timestamp=1.0;name=a"}},
         {"zeb_ping_loss_ratio"},
         {"zeb_ping_loss_ratio{agent=\"a\",host=\"a_b\"} 0.0000000"}},
        // Names and labels with '_' and the runner's own suffixes.
        {"check names that look like keys",
         {{"PLG",
           "plugin=nagios_runner;my_status_status=WARNING;my_status_status_code=1;"
           "my_status_output=x;my_status_status_x=3;my_status_time=0.5;my_status_time_uom=s;"
           "b_status=OK;b_status_code=0;b_output=;b_x=U;b_x_uom=;b_=5;"
           "_timestamp=1.0;name=a;id=1;time=2.0"}},
         {"zeb_check_status", "zeb_check_perfdata"},
         {"zeb_check_status{agent=\"a\",check=\"my_status\"} 1",
          "zeb_check_status{agent=\"a\",check=\"b\"} 0",
          "zeb_check_perfdata{agent=\"a\",check=\"my_status\",label=\"status_x\"} 3",
          "zeb_check_perfdata{agent=\"a\",check=\"my_status\",label=\"time\",uom=\"s\"} 0.5",
          "zeb_check_perfdata{agent=\"a\",check=\"b\",label=\"\"} 5"}},
        // A later report of a kind replaces the earlier one whole.
        {"a later report replaces the earlier",
         {{"PLG", "plugin=cpu_monitor;cpu_percent=10.00000;cpu_iowait=1.00000;name=a"},
          {"PLG", "plugin=cpu_monitor;cpu_percent=20.00000;name=a"}},
         {"zeb_cpu_usage_percent", "zeb_cpu_iowait_percent"},
         {"zeb_cpu_usage_percent{agent=\"a\"} 20.00000"}},
        // A full record loses conn_send's pairs, the name among them: it
        // belongs to the agent last seen at that source.
        {"a report without a name",
         {{"HTB", "acks=1;rtt=0.50000;interval=10;name=a;id=1;time=1.0"},
          {"PLG", "plugin=cpu_monitor;cpu_percent=30.00000"}},
         {"zeb_cpu_usage_percent"},
         {"zeb_cpu_usage_percent{agent=\"a\"} 30.00000"}},
        {"os_info without owner or release file",
         {{"PLG", "plugin=os_info;system=Linux;zeb_version=5.2.4;zeb_type=dizu-c;name=a"}},
         {"zeb_agent_info"},
         {"zeb_agent_info{agent=\"a\",kernel=\"\",node=\"\",machine=\"\",distro_id=\"\","
          "distro_version_id=\"\",zeb_version=\"5.2.4\",owner=\"\"} 1"}},
        {"notices, replies and unknown types add no series",
         {{"HTB", "acks=0;boot=1;name=a;id=1;time=1.0"},
          {"HTB", "service=command;msg=OK;name=a;id=1;time=1.0"},
          {"ACK", "name=b"},
          {"PLG", "plugin=other;x=1;name=c"}},
         {"zeb_agent_up", "zeb_agent_acks_total", "zeb_agent_last_heartbeat_timestamp_seconds"},
         {"zeb_agent_up{agent=\"a\"} 1", "zeb_agent_up{agent=\"c\"} 1"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        prom_store s;
        // All packets go in before the one render, so the lines show the state left at the end.
        for (const auto& p : c.packets) feed(s, p);
        EXPECT_EQ(lines_of(render(s), c.families), c.lines);
    }
}

TEST(prometheus, hostile_names_and_values_cannot_break_the_exposition) {
    struct hostile_case {
        const char* what;
        packet p;
        std::vector<std::string> families;
        std::vector<std::string> lines;
    } cases[] = {
        {"label values escaped and made UTF-8",
         {"PLG",
          "plugin=ping_monitor;q\"b\\s\nn\xff\xc3(\xe2\x82\xac_loss=1;"
          "\x01}{,_loss=2;_timestamp=1;name=x\"}\n"},
         {"zeb_ping_loss_ratio"},
         {"zeb_ping_loss_ratio{agent=\"x\\\"}\\n\",host=\"q\\\"b\\\\s\\nn\xef\xbf\xbd\xef\xbf\xbd("
          "\xe2\x82\xac\"} 0.01",
          "zeb_ping_loss_ratio{agent=\"x\\\"}\\n\",host=\"\x01}{,\"} 0.02"}},
        {"values that are no number are left out",
         {"PLG",
          "plugin=cpu_monitor;cpu_percent=;cpu_user=abc;cpu_system=0x10;cpu_idle= 5;"
          "cpu_iowait=1.2.3;load_1min=-;load_5min=infinity;load_15min=1e;cpu_core_count=+7;"
          "uptime_seconds=.5;name=a"},
         {"zeb_cpu_usage_percent", "zeb_cpu_user_percent", "zeb_cpu_system_percent",
          "zeb_cpu_idle_percent", "zeb_cpu_iowait_percent", "zeb_load1", "zeb_load5", "zeb_load15",
          "zeb_cpu_cores", "zeb_uptime_seconds"},
         // The decoder drops the blank at the start of " 5".
         {"zeb_cpu_idle_percent{agent=\"a\"} 5", "zeb_cpu_cores{agent=\"a\"} 7",
          "zeb_uptime_seconds{agent=\"a\"} 0.5"}},
        {"numbers beyond a double, nan and inf",
         {"PLG",
          "plugin=memory_monitor;memory_total=1e999;memory_used=-1e999;memory_free=1e-999;"
          "memory_available=" +
              std::string(400, '9') +
              ";memory_percent=nan;memory_buffers=-nan;memory_cached=inf;memory_active=-inf;"
              "name=a"},
         {"zeb_memory_total_bytes", "zeb_memory_used_bytes", "zeb_memory_available_bytes",
          "zeb_memory_free_bytes", "zeb_memory_used_percent", "zeb_memory_buffers_bytes",
          "zeb_memory_cached_bytes", "zeb_memory_active_bytes"},
         {"zeb_memory_total_bytes{agent=\"a\"} +Inf", "zeb_memory_used_bytes{agent=\"a\"} -Inf",
          "zeb_memory_available_bytes{agent=\"a\"} +Inf", "zeb_memory_free_bytes{agent=\"a\"} 0",
          "zeb_memory_used_percent{agent=\"a\"} NaN", "zeb_memory_buffers_bytes{agent=\"a\"} NaN",
          "zeb_memory_cached_bytes{agent=\"a\"} +Inf",
          "zeb_memory_active_bytes{agent=\"a\"} -Inf"}},
        {"JSON escapes in a table are decoded",
         {"PLG",
          "plugin=disk_monitor;partitions=@{\"/a\\u003bb\":{\"total\":1,\"used\":2e3,\"x\":[{}],"
          "\"free\":\"3\",\"percent\":-0},\"\\ud83d\\ude00\\\"\\\\\\n\\ud800\":{\"total\":5},"
          "\"/empty\":{}};name=a"},
         {"zeb_disk_total_bytes", "zeb_disk_used_bytes", "zeb_disk_free_bytes",
          "zeb_disk_used_percent"},
         {"zeb_disk_total_bytes{agent=\"a\",mount=\"/a;b\"} 1",
          "zeb_disk_total_bytes{agent=\"a\",mount=\"\xf0\x9f\x98\x80\\\"\\\\\\n\xef\xbf\xbd\"} 5",
          "zeb_disk_used_bytes{agent=\"a\",mount=\"/a;b\"} 2000",
          "zeb_disk_used_percent{agent=\"a\",mount=\"/a;b\"} -0"}},
        {"a table that is not strict JSON gives nothing",
         {"PLG", "plugin=network_monitor;interfaces=@{\"eth0\":{\"bytes_recv\":1,}};name=a"},
         {"zeb_network_received_bytes_total"},
         {}},
        {"a number with a leading zero is no JSON: the table gives nothing",
         {"PLG", "plugin=network_monitor;interfaces=@{\"eth0\":{\"bytes_recv\":007}};name=a"},
         {"zeb_network_received_bytes_total"},
         {}},
        {"a table nested too deep gives nothing",
         {"PLG", "plugin=network_monitor;interfaces=@{\"eth0\":{\"bytes_recv\":1,\"x\":" +
                     std::string(300, '[') + std::string(300, ']') + "}};name=a"},
         {"zeb_network_received_bytes_total"},
         {}},
        {"a NUL in a table's name becomes U+FFFD",
         {"PLG", "plugin=network_monitor;interfaces=@{\"e\\u0000th\":{\"bytes_recv\":1}};name=a"},
         {"zeb_network_received_bytes_total"},
         {"zeb_network_received_bytes_total{agent=\"a\",interface=\"e\xef\xbf\xbdth\"} 1"}},
        {"a table value without '@'",
         {"PLG", "plugin=network_monitor;interfaces={\"eth0\":{\"bytes_recv\":1}};name=a"},
         {"zeb_network_received_bytes_total"},
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        prom_store s;
        feed(s, c.p);
        EXPECT_EQ(lines_of(render(s), c.families), c.lines);
    }
}

// Two names that differ only in bytes that are not UTF-8 show as the same
// label: they are one agent, or its series would appear twice and Prometheus
// would refuse the whole scrape.
TEST(prometheus, names_alike_as_labels_are_one_agent) {
    prom_store s;
    // The two senders differ in address and port, so the merging has to come from the name alone:
    // \xff and \xfe both turn into U+FFFD.
    feed(s, {"HTB", "acks=1;rtt=0.5;interval=10;name=web\xff"}, 0, "192.0.2.1", 40000);
    feed(s, {"HTB", "acks=7;rtt=0.5;interval=10;name=web\xfe"}, 1, "192.0.2.2", 40001);
    EXPECT_EQ(s.agent_count(), 1u);
    // A single line with the later packet's 7, which has replaced the 1 of the first.
    EXPECT_EQ(lines_of(render(s, 1), {"zeb_agent_acks_total"}),
              (std::vector<std::string>{"zeb_agent_acks_total{agent=\"web\xef\xbf\xbd\"} 7"}));
}

// The interval of 10 s sets both limits: down after 30 s of silence, series dropped after 100 s.
// Silence counts from the last packet, not from the last heartbeat, so the cpu report at 1 puts
// the changes at 31 and 101.
TEST(prometheus, agents_go_down_after_three_intervals_and_lose_series_after_ten) {
    prom_store s;
    packet hb = {"HTB", "acks=3;rtt=1.00000;interval=10;name=a;id=1;time=1.0"};
    packet cpu = {"PLG", "plugin=cpu_monitor;cpu_percent=5.00000;name=a"};
    feed(s, hb, 0);
    // Puts off the silence by a second but leaves the heartbeat time alone, which still reads
    // k_wall in the expected lines.
    feed(s, cpu, 1);
    const std::vector<std::string> families = {"zeb_agent_up",
                                               "zeb_agent_last_heartbeat_timestamp_seconds",
                                               "zeb_agent_acks_total", "zeb_cpu_usage_percent"};
    const std::vector<std::string> all = {
        "zeb_agent_up{agent=\"a\"} 1",
        "zeb_agent_last_heartbeat_timestamp_seconds{agent=\"a\"} 1706702400.125",
        "zeb_agent_acks_total{agent=\"a\"} 3", "zeb_cpu_usage_percent{agent=\"a\"} 5.00000"};
    // 29.9 s of silence: still up.
    EXPECT_EQ(lines_of(render(s, 30.9), families), all);
    std::vector<std::string> down = all;
    down[0] = "zeb_agent_up{agent=\"a\"} 0";
    // Exactly 30 s is already too long. The old values stay on show while the agent is down.
    EXPECT_EQ(lines_of(render(s, 31), families), down);
    // 99.9 s since the last packet, just short of the second limit.
    EXPECT_EQ(lines_of(render(s, 100.9), families), down);
    // Only up and the heartbeat time stay.
    EXPECT_EQ(lines_of(render(s, 101), families), (std::vector<std::string>{down[0], down[1]}));
    // Losing its series does not take the agent out of the table; it still fills a place.
    EXPECT_EQ(s.agent_count(), 1u);
    // Heard again: up, and its series come back with its reports.
    feed(s, hb, 200);
    // zeb_cpu_usage_percent is asked for but missing: the heartbeat brings back its own series,
    // and the cpu value from before the silence must not return with it. The new heartbeat time is
    // 1706702400.125 + 200.
    EXPECT_EQ(lines_of(render(s, 200), families),
              (std::vector<std::string>{
                  "zeb_agent_up{agent=\"a\"} 1",
                  "zeb_agent_last_heartbeat_timestamp_seconds{agent=\"a\"} 1706702600.125",
                  "zeb_agent_acks_total{agent=\"a\"} 3"}));
    // A shutdown notice: down at once.
    feed(s, recorded("shutdown"), 201);
    // The recorded notice is from web-1, which this store has not met before; this one is from a,
    // heard a second ago. Both must read 0 with no wait for the 30 s.
    feed(s, {"HTB", "shutdown=1;acks=3;name=a;id=1;time=2.0"}, 201);
    EXPECT_EQ(lines_of(render(s, 201), {"zeb_agent_up"}),
              (std::vector<std::string>{"zeb_agent_up{agent=\"a\"} 0",
                                        "zeb_agent_up{agent=\"web-1\"} 0"}));
}

TEST(prometheus, the_announced_interval_sets_the_silence_allowed) {
    struct interval_case {
        std::string interval;
        double down_after;  // seconds of silence
    } cases[] = {
        {"1", 3},
        {"60", 180},
        {"0", 3},
        {"-5", 3},
        {"x", 30},
        // Believed up to an hour: a claim of years must still go stale.
        {"3600", 3 * 3600},
        {"3601", 3 * 3600},
        {"2000000000", 3 * 3600},
        {"99999999999999999999", 3 * 3600},
        {"-99999999999999999999", 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.interval);
        prom_store s;
        feed(s, {"HTB", "acks=0;rtt=0.00000;interval=" + c.interval + ";name=a"}, 0);
        EXPECT_EQ(lines_of(render(s, c.down_after - 0.01), {"zeb_agent_up"}),
                  (std::vector<std::string>{"zeb_agent_up{agent=\"a\"} 1"}));
        EXPECT_EQ(lines_of(render(s, c.down_after), {"zeb_agent_up"}),
                  (std::vector<std::string>{"zeb_agent_up{agent=\"a\"} 0"}));
    }
}

TEST(prometheus, a_full_agent_table_makes_room_for_a_new_agent) {
    std::vector<std::string> notes;
    prom_limits limits;
    limits.max_agents = 3;
    prom_store s(limits, [&](const std::string& n) { notes.push_back(n); });
    auto heartbeat = [](const std::string& name, const std::string& interval) {
        return packet{"HTB", "acks=0;rtt=0.00000;interval=" + interval + ";name=" + name};
    };
    // b claims to beat once in 63 years: it is heard from longest ago all the
    // same when d comes, and c when e comes; a was heard again in between.
    feed(s, heartbeat("a", "10"), 0);
    feed(s, heartbeat("b", "2000000000"), 1);
    feed(s, heartbeat("c", "10"), 2);
    feed(s, {"PLG", "plugin=cpu_monitor;cpu_percent=1;name=c"}, 2);
    feed(s, heartbeat("a", "10"), 3);
    feed(s, heartbeat("d", "10"), 4);
    feed(s, heartbeat("e", "10"), 5);
    feed(s, {"PLG", "plugin=cpu_monitor;cpu_percent=1"}, 5, "198.51.100.9", 1);
    EXPECT_EQ(s.agent_count(), 3u);
    std::string out = render(s, 5);
    EXPECT_EQ(
        lines_of(out, {"zeb_agent_up", "zeb_cpu_usage_percent", "zeb_listen_agents",
                       "zeb_listen_ignored_packets_total", "zeb_listen_evicted_agents_total"}),
        (std::vector<std::string>{"zeb_agent_up{agent=\"a\"} 1", "zeb_agent_up{agent=\"d\"} 1",
                                  "zeb_agent_up{agent=\"e\"} 1", "zeb_listen_agents 3",
                                  "zeb_listen_ignored_packets_total{reason=\"agent_limit\"} 0",
                                  "zeb_listen_ignored_packets_total{reason=\"no_name\"} 1",
                                  "zeb_listen_evicted_agents_total 2"}));
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_EQ(notes[0],
              "metrics: 3 agents kept; each further one takes the place of the one heard from "
              "longest ago");
    // An evicted agent that comes back is a new agent, with nothing of its past.
    feed(s, {"PLG", "plugin=memory_monitor;memory_total=5;name=c"}, 6);
    EXPECT_EQ(lines_of(render(s, 6), {"zeb_agent_up", "zeb_cpu_usage_percent",
                                      "zeb_memory_total_bytes", "zeb_listen_evicted_agents_total"}),
              (std::vector<std::string>{
                  "zeb_agent_up{agent=\"c\"} 1", "zeb_agent_up{agent=\"d\"} 1",
                  "zeb_agent_up{agent=\"e\"} 1", "zeb_memory_total_bytes{agent=\"c\"} 5",
                  "zeb_listen_evicted_agents_total 3"}));
    EXPECT_EQ(notes.size(), 1u);
}

TEST(prometheus, series_and_bytes_are_bounded) {
    // A table of 40 mounts: 160 series.
    std::string parts = "@{";
    // The first entry has no comma before it: strict JSON refuses a stray one, and the table would
    // then give no series at all.
    for (int i = 0; i < 40; i++)
        parts += (i ? ",\"/m" : "\"/m") + std::to_string(i) +
                 "\":{\"total\":1,\"used\":2,\"free\":3,\"percent\":4}";
    parts += "}";
    packet disk = {"PLG", "plugin=disk_monitor;partitions=" + parts + ";name=a"};
    struct bound_case {
        const char* what;
        // Filled by position: agents, series per agent, bytes per agent, bytes in all. Each case
        // tightens one of the last three, and a changed order of the fields in prom_limits could
        // shift the numbers silently.
        prom_limits limits;
        // 0 does not mean that nothing is kept. It marks the case where the cut depends on how
        // many bytes a series takes, so the test asks only for more than 0 and fewer than 160.
        size_t kept;
        // Empty where no note may come: 1 MiB in all holds the whole table, so its 160 series
        // stay.
        std::string note;
    } cases[] = {
        {"series per agent",
         {4096, 50, 256 * 1024, 64 << 20},
         50,
         "metrics: agent a has more than 50 series or 256 KiB of them; the rest of its reports is "
         "not kept"},
        {"bytes per agent",
         {4096, 1024, 2048, 64 << 20},
         0,
         "metrics: agent a has more than 1024 series or 2 KiB of them; the rest of its reports is "
         "not kept"},
        {"bytes in all", {4096, 1024, 256 * 1024, 1 << 20}, 160, ""},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> notes;
        prom_store s(c.limits, [&](const std::string& n) { notes.push_back(n); });
        feed(s, disk);
        feed(s, disk);  // the same again replaces, and notes nothing new
        std::string out = render(s);
        // The four families together make up the 160; a cut table may leave them with unequal
        // counts, so they are counted as one.
        auto disk_lines = lines_of(out, {"zeb_disk_total_bytes", "zeb_disk_used_bytes",
                                         "zeb_disk_free_bytes", "zeb_disk_used_percent"});
        if (c.kept == 0) {
            EXPECT_GT(disk_lines.size(), 0u);
            EXPECT_LT(disk_lines.size(), 160u);
        } else {
            EXPECT_EQ(disk_lines.size(), c.kept);
        }
        // What is kept is the front of the report, in its order.
        if (!disk_lines.empty()) {
            EXPECT_EQ(disk_lines[0], "zeb_disk_total_bytes{agent=\"a\",mount=\"/m0\"} 1");
        }
        EXPECT_LE(s.total_bytes(), c.limits.max_total_bytes);
        if (c.note.empty()) {
            EXPECT_TRUE(notes.empty());
        } else {
            EXPECT_EQ(notes, std::vector<std::string>{c.note});
        }
        auto dropped = lines_of(out, {"zeb_listen_dropped_series_total"});
        // The same table went in twice, and what does not fit is counted both times: with 50 kept,
        // 2 * (160 - 50) = 220. When all of it fits, the line is still there, with 0.
        EXPECT_EQ(dropped, std::vector<std::string>{"zeb_listen_dropped_series_total " +
                                                    std::to_string(2 * (160 - disk_lines.size()))});
    }
}

// 300 names compete for 64 places while the bytes run short as well, so both limits have to hold
// at the same time.
TEST(prometheus, a_flood_of_hostile_agents_stays_within_the_bound) {
    prom_limits limits;
    limits.max_agents = 64;
    limits.max_total_bytes = 256 * 1024;
    prom_store s(limits);
    // A quote takes two bytes once escaped, so the two os_info values of 4000 grow to 16000. 64
    // agents with that much would need about 1 MB against the 256 KiB allowed.
    std::string big(4000, '"');
    for (int i = 0; i < 300; i++) {
        // The number makes each name distinct. The 300 backslashes double when escaped, and the
        // name comes back as the agent label in each series of that agent.
        std::string name = std::to_string(i) + std::string(300, '\\');
        std::string checks = "plugin=nagios_runner";
        // Twenty checks of two pairs each, with the plugin and the name, make 42 pairs. The number
        // k keeps the check names apart.
        for (int k = 0; k < 20; k++)
            checks += ";" + big.substr(0, 100) + std::to_string(k) + "_status=OK;" +
                      big.substr(0, 100) + std::to_string(k) + "_status_code=0";
        feed(s, {"PLG", checks + ";name=" + name}, i);
        feed(s, {"PLG", "plugin=os_info;release=" + big + ";node=" + big + ";name=" + name}, i);
        // Checked after each agent's reports, so going over the limit for a while and coming back
        // under it later is caught too.
        ASSERT_LE(s.total_bytes(), limits.max_total_bytes);
    }
    std::string out = render(s, 300);
    EXPECT_LE(s.agent_count(), 64u);
    // The search must come up empty: a count of 0 would mean that no packet was turned away,
    // though 300 names came for 64 places.
    EXPECT_EQ(out.find("zeb_listen_ignored_packets_total{reason=\"agent_limit\"} 0\n"),
              std::string::npos);
    // The exposition is what is kept plus the headers and the receiver's own lines.
    EXPECT_LE(out.size(), limits.max_total_bytes + 16 * 1024);
}

TEST(prometheus, promtool_accepts_the_exposition_of_hostile_packets) {
    // system() runs a shell, and command -v ends with a code other than 0 when the tool is not
    // found; the test is then skipped, not failed.
    if (system("command -v promtool >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "promtool (Debian package prometheus) is not installed";
    // One store takes all the packets, so promtool sees families filled by several agents in one
    // exposition, not each report by itself.
    prom_store s;
    for (const char* r :
         {"heartbeat", "os_info", "cpu", "memory", "disk", "network", "ping", "checks"})
        feed(s, recorded(r));
    feed(s, {"PLG",
             "plugin=ping_monitor;q\"b\\s\nn\xff\xc3(_loss=1;\x01\r\t}{=,_loss=2;x_rtt_min=inf;"
             "name=x\"}\n"});
    // The mount name decodes to a NUL, an escape character with plain text after it, and a lone
    // surrogate; the agent's name is one byte that is not UTF-8. The surrogate and the name cannot
    // go out as they came, and 1e999 adds an infinite value.
    feed(s, {"PLG",
             "plugin=disk_monitor;partitions=@{\"\\u0000\\u001b[2J\\ud800\":{\"total\":1e999}};"
             "name=\xc0"});
    // Blanks inside a check name and a label, a status code outside the usual 0 to 3, and a number
    // with no digit before the point.
    feed(s, {"PLG", "plugin=nagios_runner;c d_status=OK;c d_status_code=7;c d_x y=-.5;name=n"});
    // promtool reads the exposition from its standard input; 2>&1 puts its complaints into
    // checked.out, which the failure message shows.
    run_result checked = run_shell("promtool check metrics 2>&1", render(s));
    EXPECT_EQ(checked.code, 0) << checked.out;
}

// A packet without a name (a record so full that its name was dropped)
// belongs to the agent whose latest named packet came from its address and
// port, and to no agent once that one has moved on or been evicted.
TEST(prometheus, a_nameless_packet_belongs_to_the_agent_last_seen_at_its_source) {
    prom_limits limits;
    limits.max_agents = 2;
    prom_store s(limits);
    const packet nameless = {"PLG", "plugin=cpu_monitor;cpu_percent=7"};
    struct step {
        packet p;
        std::string source;
        int port;
    } steps[] = {
        {{"HTB", "acks=0;rtt=0.00000;interval=10;name=a"}, "192.0.2.1", 1},
        {{"HTB", "acks=0;rtt=0.00000;interval=10;name=b"}, "192.0.2.2", 1},
        {nameless, "192.0.2.1", 1},  // a's
        {nameless, "192.0.2.1", 2},  // another port: nobody's
        {{"PLG", "plugin=memory_monitor;memory_total=1;name=b"}, "192.0.2.1", 1},
        {nameless, "192.0.2.2", 1},                                     // b has moved on: nobody's
        {{"PLG", "plugin=cpu_monitor;cpu_percent=8"}, "192.0.2.1", 1},  // now b's
        {{"HTB", "acks=0;rtt=0.00000;interval=10;name=c"}, "192.0.2.3", 1},  // evicts a
        {{"HTB", "acks=0;rtt=0.00000;interval=10;name=d"}, "192.0.2.4", 1},  // evicts b
        {nameless, "192.0.2.1", 1},  // b's place is gone with it
    };
    double t = 0;
    for (const auto& st : steps) feed(s, st.p, t++, st.source, st.port);
    EXPECT_EQ(
        lines_of(render(s, t),
                 {"zeb_agent_up", "zeb_cpu_usage_percent", "zeb_listen_ignored_packets_total"}),
        (std::vector<std::string>{"zeb_agent_up{agent=\"c\"} 1", "zeb_agent_up{agent=\"d\"} 1",
                                  "zeb_listen_ignored_packets_total{reason=\"agent_limit\"} 0",
                                  "zeb_listen_ignored_packets_total{reason=\"no_name\"} 3"}));

    // Before the evictions: a got 7, b got 8.
    prom_store early(limits);
    t = 0;
    for (size_t i = 0; i < 7; i++) feed(early, steps[i].p, t++, steps[i].source, steps[i].port);
    EXPECT_EQ(lines_of(render(early, t), {"zeb_cpu_usage_percent"}),
              (std::vector<std::string>{"zeb_cpu_usage_percent{agent=\"a\"} 7",
                                        "zeb_cpu_usage_percent{agent=\"b\"} 8"}));
}
