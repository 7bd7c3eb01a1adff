// zeb-listen --prometheus fed by the real agent: its exposition checked by
// promtool, scraped by a real Prometheus server, and its HTTP side probed.
// Loopback only; every wait is bounded; everything started is stopped.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "support/addresses.h"
#include "support/agent_run.h"
#include "support/fake_server.h"
#include "support/files.h"
#include "support/listener.h"
#include "support/strict_json.h"

namespace {

// A missing plugin at this path only drops one check from the configuration; no test depends on
// its series.
const char* const k_check_load = "/usr/lib/nagios/plugins/check_load";

// Every monitor on. The reports whose values the tests compare come once at
// start (interval 3600); the network monitor, which needs a baseline, runs
// every second; heartbeats every second.
std::string every_monitor_config(int port) {
    // This check is the one the tests name: they expect status 2 and a perfdata value labelled
    // code, also 2.
    std::string checks =
        "{\"name\": \"crit\", \"command\": \"sh " + fixture_path("checks/status.sh") + " 2\"}";
    if (access(k_check_load, X_OK) == 0)
        checks += ", {\"name\": \"load\", \"command\": \"" + std::string(k_check_load) +
                  " -w 99,99,99 -c 99,99,99\"}";
    // The extra text starts with a comma because it continues the object that agent_config begins.
    // The owner reaches the agent as test "owner", quotes included, so that label escaping in the
    // exposition gets exercised. One ping with a timeout of 1 keeps the ping report from delaying
    // the start.
    return agent_config(port, 1,
                        ", \"owner\": \"test \\\"owner\\\"\", \"plugins\": {"
                        "\"cpu_monitor\": {\"interval\": 3600},"
                        " \"memory_monitor\": {\"interval\": 3600},"
                        " \"disk_monitor\": {\"interval\": 3600},"
                        " \"network_monitor\": {\"interval\": 1, \"skip_interfaces\": []},"
                        " \"ping_monitor\": {\"interval\": 3600, \"count\": 1, \"timeout\": 1,"
                        " \"hosts\": [\"127.0.0.1\"]},"
                        " \"nagios_runner\": {\"interval\": 3600, \"commands\": [" +
                            checks + "]}}");
}

// Needs a listener that already has its port, so callers assert l.port() first. The name probe
// given here is the agent label that the expected series and the printed lines carry.
std::unique_ptr<agent_process> start_agent(const listener& l) {
    return std::make_unique<agent_process>(std::vector<std::string>{
        "-b", "-c", every_monitor_config(l.port()), "-n", "probe", "127.0.0.1"});
}

// Plain substring search: the order of the texts does not matter, and an empty list holds for any
// body.
bool has_all(const std::string& body, const std::vector<std::string>& texts) {
    for (const auto& t : texts)
        if (body.find(t) == std::string::npos) return false;
    return true;
}

int thread_count(pid_t pid) {
    // The kernel writes a line such as "Threads:", a tab and the number. The prefix is 8
    // characters long and atoi skips the tab. When the process is gone the result is -1, which
    // cannot pass for a real count.
    std::ifstream f("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(f, line))
        if (line.rfind("Threads:", 0) == 0) return atoi(line.c_str() + 8);
    return -1;
}

// The value of key in the first line of zeb-listen's output that holds
// marker ("" when there is none).
std::string sent_value(const listener& l, const std::string& marker, const std::string& key,
                       int timeout_ms) {
    auto line = l.wait_line(marker, timeout_ms);
    if (!line) return "";
    // The space in front keeps the key from matching the tail of a longer one. It and the '=' make
    // up the 2 added below: cpu_percent has 11 characters, so its value starts 13 after the match.
    size_t at = line->find(" " + key + "=");
    if (at == std::string::npos) return "";
    size_t start = at + key.size() + 2;
    // The value ends at the next space, so this suits values printed without spaces. For the last
    // pair find gives npos, and substr then cuts at the end of the line.
    return line->substr(start, line->find(' ', start) - start);
}

// A Prometheus server from Debian's package on a free loopback port, with
// its storage in a fresh temporary folder that goes with it.
class prometheus_server {
  public:
    // rules: the text of a rule file to load, evaluated every second.
    explicit prometheus_server(int target_port, const std::string& rules = "") {
        char tmpl[] = "/tmp/zeb-prometheus-XXXXXX";
        if (mkdtemp(tmpl) == nullptr) return;
        dir_ = tmpl;
        std::ofstream conf(dir_ + "/prometheus.yml");
        conf << "global:\n  scrape_interval: 1s\n  scrape_timeout: 1s\n"
                "  evaluation_interval: 1s\n";
        if (!rules.empty()) {
            std::ofstream(dir_ + "/rules.yml") << rules;
            conf << "rule_files:\n  - " << dir_ << "/rules.yml\n";
        }
        conf << "scrape_configs:\n  - job_name: zeb\n    static_configs:\n"
                "      - targets: ['127.0.0.1:"
             << target_port << "']\n";
        conf.close();
        port_ = free_tcp_port();
        proc_ = std::make_unique<agent_process>(
            std::vector<std::string>{"--config.file=" + dir_ + "/prometheus.yml",
                                     "--storage.tsdb.path=" + dir_ + "/data",
                                     "--web.listen-address=127.0.0.1:" + std::to_string(port_),
                                     "--log.level=warn"},
            std::vector<std::string>{}, "/usr/bin/prometheus");
    }
    ~prometheus_server() {
        if (proc_ != nullptr) {
            proc_->signal(SIGTERM);
            if (!proc_->wait_exit(5000)) proc_->signal(SIGKILL);
            proc_.reset();
        }
        std::error_code ec;
        if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
    }
    prometheus_server(const prometheus_server&) = delete;
    prometheus_server& operator=(const prometheus_server&) = delete;

    // Prometheus answers /-/ready with 200 once it can serve queries; until then a refused
    // connection or another status just means another round. Call it before query.
    bool wait_ready(int timeout_ms) {
        double deadline = mono_now() + timeout_ms / 1000.0;
        while (proc_ != nullptr && mono_now() < deadline) {
            auto r = http_request("127.0.0.1", port_, "GET", "/-/ready", 1000);
            if (r && r->status == 200) return true;
            usleep(50000);
        }
        return false;
    }

    // The value of the query's first series, as Prometheus writes it.
    std::optional<std::string> query(const std::string& promql) {
        // PromQL selectors hold braces, quotes and '=', which cannot stand unescaped in a URL.
        auto r = http_request("127.0.0.1", port_, "GET",
                              "/api/v1/query?query=" + url_encode(promql), 2000);
        if (!r || r->status != 200) return std::nullopt;
        auto doc = strict_json::parse(r->body);
        if (!doc) return std::nullopt;
        // The answer has the form {"data": {"result": [{"value": [time, "2"]}]}}, and the second
        // item of value is the sample as text. An empty result means the series has not been
        // scraped yet; it gives nullopt like any failed request, so the caller can simply poll
        // again.
        const jnode* data = doc->get("data");
        const jnode* result = data != nullptr ? data->get("result") : nullptr;
        if (result == nullptr || result->items.empty()) return std::nullopt;
        const jnode* value = result->items[0].get("value");
        if (value == nullptr || value->items.size() != 2) return std::nullopt;
        return value->items[1].text;
    }

    std::string log() const { return proc_ != nullptr ? proc_->stderr_text() : ""; }

  private:
    std::string dir_;
    int port_ = 0;
    std::unique_ptr<agent_process> proc_;
};

// Compares numbers rather than text, because the two sides may write one value differently, such
// as 12.50 and 12.5. The check for empty texts matters: strtod turns "" into 0, which would then
// equal a real "0".
bool same_number(const std::string& a, const std::string& b) {
    if (a.empty() || b.empty()) return false;
    return std::strtod(a.c_str(), nullptr) == std::strtod(b.c_str(), nullptr);
}

}  // namespace

// Follows one agent through its life: all monitors reporting, the exposition linted, then the
// agent shut down and shown as down. The receiver is stopped last because it has to serve that
// final state.
TEST(zeb_listen_prometheus, promtool_accepts_what_a_real_agent_gives) {
    if (system("command -v promtool >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "promtool (Debian package prometheus) is not installed";
    // Port 0 lets the kernel choose, and metrics_port tells which port it became; 0 there means
    // that none was found.
    listener l({"--prometheus", "127.0.0.1:0"});
    ASSERT_NE(l.port(), 0) << l.proc().stderr_text();
    int port = l.metrics_port();
    ASSERT_NE(port, 0) << l.proc().stderr_text();
    auto agent = start_agent(l);

    // All ten texts must be in one and the same scrape, so the body handed to promtool covers
    // every monitor. The network series comes later than the others because it needs its baseline
    // first. Dots in the pinged host appear as underscores in its label.
    auto body = scrape_until(
        port,
        [](const std::string& b) {
            return has_all(
                b, {"zeb_agent_up{agent=\"probe\"} 1", "zeb_agent_acks_total{", "zeb_agent_info{",
                    "zeb_cpu_usage_percent{", "zeb_memory_total_bytes{", "zeb_disk_total_bytes{",
                    "zeb_network_received_bytes_total{",
                    "zeb_ping_loss_ratio{agent=\"probe\",host=\"127_0_0_1\"} 0",
                    "zeb_check_status{agent=\"probe\",check=\"crit\"} 2",
                    "zeb_check_perfdata{agent=\"probe\",check=\"crit\",label=\"code\"} 2"});
        },
        10000);
    ASSERT_TRUE(body.has_value()) << agent->stderr_text();
    // The quotes in the owner must come out with a backslash before each, as the text format
    // demands in label values.
    EXPECT_NE(body->find("owner=\"test \\\"owner\\\"\""), std::string::npos);
    // promtool reads the body from standard input. With 2>&1 its complaints land in out as well,
    // so the check for empty output also catches remarks that leave the exit code at 0.
    run_result checked = run_shell("promtool check metrics 2>&1", *body);
    EXPECT_EQ(checked.code, 0) << checked.out << "\n" << *body;
    EXPECT_EQ(checked.out, "");

    // scrape_until hands back only the body, so the headers need a request of their own.
    auto head = http_request("127.0.0.1", port, "GET", "/metrics", 2000);
    ASSERT_TRUE(head.has_value());
    EXPECT_NE(head->head.find("Content-Type: text/plain; version=0.0.4; charset=utf-8"),
              std::string::npos)
        << head->head;
    // The HTTP server runs in the receiver's own loop.
    EXPECT_EQ(thread_count(l.proc().pid()), 1);

    // The shutdown notice takes the agent down at once.
    EXPECT_TRUE(exits_0_after(*agent, SIGTERM));
    // The newline after the 0 pins the whole value; without it a value such as 0.5 would match
    // too.
    EXPECT_TRUE(scrape_until(
                    port,
                    [](const std::string& b) {
                        return b.find("zeb_agent_up{agent=\"probe\"} 0\n") != std::string::npos;
                    },
                    3000)
                    .has_value());
    EXPECT_TRUE(exits_0_after(l.proc(), SIGTERM));
}

// Takes the values from the receiver's printed lines and expects the same ones back from the
// server's query API, so the whole way through exposition, scrape and storage is covered.
TEST(zeb_listen_prometheus, a_real_prometheus_holds_the_values_the_agent_sent) {
    if (access("/usr/bin/prometheus", X_OK) != 0)
        GTEST_SKIP() << "/usr/bin/prometheus (Debian package prometheus) is not installed";
    listener l({"--prometheus", "127.0.0.1:0"});
    ASSERT_NE(l.port(), 0) << l.proc().stderr_text();
    int port = l.metrics_port();
    ASSERT_NE(port, 0) << l.proc().stderr_text();
    // Made after the receiver, whose metrics port it needs as its target.
    prometheus_server prom(port);
    auto agent = start_agent(l);
    ASSERT_TRUE(prom.wait_ready(10000)) << prom.log();

    // What the agent sent, as the receiver printed it.
    std::string cpu = sent_value(l, " PLG probe plugin=cpu_monitor ", "cpu_percent", 8000);
    std::string status =
        sent_value(l, " PLG probe plugin=nagios_runner ", "crit_status_code", 8000);
    auto disk_line = l.wait_line(" PLG probe plugin=disk_monitor ", 8000);
    ASSERT_FALSE(cpu.empty());
    ASSERT_EQ(status, "2");
    ASSERT_TRUE(disk_line.has_value());
    size_t at = disk_line->find(" partitions=");
    ASSERT_NE(at, std::string::npos);
    // " partitions=" is 12 characters long, so the JSON starts at at + 12 and runs to the next
    // space. With at = 40 and that space at 152, the length is 152 - 40 - 12 = 100.
    std::string json = disk_line->substr(at + 12, disk_line->find(' ', at + 12) - at - 12);
    auto parts = strict_json::parse(json);
    ASSERT_TRUE(parts.has_value() && !parts->members.empty()) << *disk_line;
    // A mount point of plain characters, so the query needs no escaping.
    std::string mount, total;
    // Stops at the first mount point that passes the character test. If that one has no total,
    // mount stays empty and the assertion below ends the test.
    for (const auto& [m, v] : parts->members) {
        if (m.find_first_not_of("/abcdefghijklmnopqrstuvwxyz0123456789_-.") != std::string::npos)
            continue;
        const jnode* t = v.get("total");
        if (t != nullptr) mount = m, total = t->text;
        break;
    }
    ASSERT_FALSE(mount.empty()) << *disk_line;

    struct expected_series {
        std::string query;
        std::string value;
    } series[] = {
        {"zeb_cpu_usage_percent{agent=\"probe\"}", cpu},
        {"zeb_disk_total_bytes{agent=\"probe\",mount=\"" + mount + "\"}", total},
        {"zeb_check_status{agent=\"probe\",check=\"crit\"}", status},
    };
    // One deadline for all three series together, not 15 seconds for each.
    double deadline = mono_now() + 15;
    for (const auto& s : series) {
        std::optional<std::string> got;
        while (mono_now() < deadline) {
            got = prom.query(s.query);
            // A series that exists but holds another value is polled further, just like one that
            // is absent.
            if (got && same_number(*got, s.value)) break;
            usleep(200000);
        }
        EXPECT_TRUE(got && same_number(*got, s.value))
            << s.query << " = " << got.value_or("(none)") << ", sent " << s.value << "\n"
            << prom.log();
    }
    EXPECT_TRUE(exits_0_after(*agent, SIGTERM));
    EXPECT_TRUE(exits_0_after(l.proc(), SIGTERM));
}

TEST(zeb_listen_prometheus, real_prometheus_fires_agent_down_for_a_stopped_agent) {
    if (access("/usr/bin/prometheus", X_OK) != 0)
        GTEST_SKIP() << "/usr/bin/prometheus (Debian package prometheus) is not installed";
    std::string rules = read_text_file(ZEB_SOURCE_DIR "/examples/prometheus/zeb.rules.yml");
    // The shipped rules, with ZebAgentDown's 2 minutes cut to 2 seconds.
    const std::string wait = "zeb_agent_up == 0\n        for: 2m\n";
    size_t at = rules.find(wait);
    ASSERT_NE(at, std::string::npos) << rules;
    rules.replace(at, wait.size(), "zeb_agent_up == 0\n        for: 2s\n");

    listener l({"--prometheus", "127.0.0.1:0"});
    ASSERT_NE(l.port(), 0) << l.proc().stderr_text();
    int port = l.metrics_port();
    ASSERT_NE(port, 0) << l.proc().stderr_text();
    prometheus_server prom(port, rules);
    auto agent = start_agent(l);
    ASSERT_TRUE(prom.wait_ready(10000)) << prom.log();

    // Polls the query until its first value is want, at most timeout_s.
    auto query_until = [&](const std::string& q, const std::string& want, double timeout_s) {
        double deadline = mono_now() + timeout_s;
        std::optional<std::string> got;
        while (mono_now() < deadline) {
            got = prom.query(q);
            if (got == want) return true;
            usleep(200000);
        }
        ADD_FAILURE() << q << " = " << got.value_or("(none)") << ", not " << want << "\n"
                      << prom.log();
        return false;
    };
    ASSERT_TRUE(query_until("zeb_agent_up{agent=\"probe\"}", "1", 15));
    // Up and scraped: nothing fires, not even pending.
    EXPECT_FALSE(prom.query("ALERTS{alertname=\"ZebAgentDown\"}").has_value());
    // The shutdown notice (-b) takes it down at once.
    EXPECT_TRUE(exits_0_after(*agent, SIGTERM));
    EXPECT_TRUE(
        query_until("ALERTS{alertname=\"ZebAgentDown\",alertstate=\"firing\",agent=\"probe\","
                    "severity=\"critical\"}",
                    "1", 20));
    EXPECT_TRUE(exits_0_after(l.proc(), SIGTERM));
}

// Runs on IPv6, first with well-formed requests and then with clients that never finish theirs.
TEST(zeb_listen_prometheus, http_answers_and_slow_clients_stall_nothing) {
    listener l({"--prometheus", "[::1]:0"}, "::1");
    ASSERT_NE(l.port(), 0) << l.proc().stderr_text();
    int port = l.metrics_port();
    ASSERT_NE(port, 0) << l.proc().stderr_text();
    // An empty head_has or body_has matches anything, because find("") gives 0. The count of 0
    // datagrams in the first case holds only while nothing has been sent, so these cases must run
    // before the heartbeat below.
    struct http_case {
        std::string method;
        std::string target;
        int status;
        std::string head_has;
        std::string body_has;
    } cases[] = {
        {"GET", "/metrics", 200, "version=0.0.4", "zeb_listen_datagrams_total 0\n"},
        {"HEAD", "/metrics", 200, "version=0.0.4", ""},
        {"GET", "/", 200, "", "/metrics"},
        {"GET", "/metrics/x", 404, "", ""},
        {"POST", "/metrics", 405, "Allow: GET, HEAD", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method + " " + c.target);
        auto r = http_request("::1", port, c.method, c.target, 2000);
        ASSERT_TRUE(r.has_value());
        EXPECT_EQ(r->status, c.status) << r->head;
        EXPECT_NE(r->head.find(c.head_has), std::string::npos) << r->head;
        EXPECT_NE(r->body.find(c.body_has), std::string::npos) << r->body;
        // The empty body_has proves nothing here, so the missing body of a HEAD answer gets its
        // own check.
        if (c.method == "HEAD") {
            EXPECT_EQ(r->body, "");
        }
    }

    // Clients that connect and send half a request, more of them than the
    // server takes at once, while an agent's packets keep arriving.
    std::vector<int> idle;
    for (int i = 0; i < 40; i++) {
        int s = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
        socket_address a = numeric_address("::1", port);
        // The 9 bytes break off inside the path, so no request is ever complete. The result is
        // ignored, and MSG_NOSIGNAL keeps a connection closed by the server from ending the test
        // with SIGPIPE.
        if (s >= 0 && connect(s, a.sa(), a.len) == 0) (void)send(s, "GET /metr", 9, MSG_NOSIGNAL);
        idle.push_back(s);
    }
    fake_server sender("::1");
    auto [dest, dest_len] = l.address();
    std::string hb = fake_encode(
        "HTB", {{"acks", "0"}, {"rtt", "0.00000"}, {"interval", "60"}, {"name", "slow"}});
    sender.send_raw(hb.data(), hb.size(), dest, dest_len);
    // Both waits come while the idle sockets are still open. Closing them earlier would leave
    // unproved that the receiver decodes and answers packets despite them.
    EXPECT_TRUE(l.wait_line(" HTB slow ", 2000).has_value());
    EXPECT_TRUE(sender.wait_type("ACK", 2000).has_value());
    for (int s : idle)
        if (s >= 0) close(s);
    // With the idle clients gone, a normal scrape must get through again and show the agent that
    // reported meanwhile.
    auto after = scrape_until(
        port,
        [](const std::string& b) {
            return b.find("zeb_agent_up{agent=\"slow\"} 1") != std::string::npos;
        },
        3000, "::1");
    EXPECT_TRUE(after.has_value()) << l.proc().stderr_text();
    EXPECT_TRUE(exits_0_after(l.proc(), SIGTERM));
}

TEST(zeb_listen_prometheus, at_most_four_scrapes_are_on_their_way_at_once) {
    listener l({"--prometheus", "127.0.0.1:0"});
    ASSERT_NE(l.port(), 0) << l.proc().stderr_text();
    int port = l.metrics_port();
    ASSERT_NE(port, 0) << l.proc().stderr_text();
    // About 10 MB of exposition: more than the socket buffers of a client
    // that does not read can take.
    fake_server sender;
    auto [dest, dest_len] = l.address();
    const int agents = 640;
    for (int i = 0; i < agents; i++) {
        std::string parts = "@{";
        for (int m = 0; m < 60; m++)
            parts += (m ? ",\"/m" : "\"/m") + std::to_string(m) +
                     "\":{\"total\":1073741824,\"used\":1,\"free\":2,\"percent\":3}";
        parts += "}";
        std::string frame = fake_encode("PLG", {{"plugin", "disk_monitor"},
                                                {"partitions", parts},
                                                {"name", "agent-" + std::to_string(i)}});
        sender.send_raw(frame.data(), frame.size(), dest, dest_len);
        // In batches, so that the receive buffer never overflows.
        if (i % 64 == 63) {
            ASSERT_TRUE(l.wait_lines(static_cast<size_t>(i + 1), 5000));
        }
    }
    ASSERT_TRUE(l.wait_lines(agents, 5000));

    std::vector<int> stalled;
    for (int i = 0; i < 4; i++) {
        int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int small = 4096;
        setsockopt(s, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        socket_address a = numeric_address("127.0.0.1", port);
        ASSERT_EQ(connect(s, a.sa(), a.len), 0);
        const char req[] = "GET /metrics HTTP/1.0\r\n\r\n";
        ASSERT_GT(send(s, req, sizeof req - 1, MSG_NOSIGNAL), 0);
        stalled.push_back(s);
    }
    // The receiver renders them one after the other; the fifth finds four out.
    // It comes from another address: a fifth connection from the first one
    // would not even be taken.
    std::optional<http_reply> busy;
    double deadline = mono_now() + 5;
    while (mono_now() < deadline) {
        busy = http_request("127.0.0.1", port, "GET", "/metrics", 3000, "127.0.0.2");
        if (busy && busy->status == 503) break;
        usleep(100000);
    }
    ASSERT_TRUE(busy.has_value());
    EXPECT_EQ(busy->status, 503) << busy->head;
    for (int s : stalled) close(s);
    // Once they are gone, a scrape is answered whole.
    auto whole = scrape_until(
        port,
        [&](const std::string& b) {
            return b.find("zeb_disk_used_percent{agent=\"agent-99\",mount=\"/m59\"} 3\n") !=
                   std::string::npos;
        },
        5000);
    ASSERT_TRUE(whole.has_value());
    EXPECT_GT(whole->size(), 8u << 20);
    EXPECT_TRUE(exits_0_after(l.proc(), SIGTERM));
}

// Each case must end the program with status 1 within 3 seconds and name the cause on standard
// error.
TEST(zeb_listen_prometheus, bad_addresses_exit_1_with_a_clear_message) {
    int taken = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    socket_address a = numeric_address("127.0.0.1", 0);
    ASSERT_EQ(bind(taken, a.sa(), a.len), 0);
    // Listening matters: on Linux a port that is merely bound can still be bound again when both
    // sockets set SO_REUSEADDR, but not while one of them listens.
    ASSERT_EQ(listen(taken, 1), 0);
    // Puts the port the kernel chose into a, where the first case reads it with port_of.
    getsockname(taken, reinterpret_cast<struct sockaddr*>(&a.ss), &a.len);
    struct cli_case {
        std::string arg;
        std::string err_has;
    } cases[] = {
        {"127.0.0.1:" + std::to_string(port_of(a.ss)), "Address already in use"},
        {"300.1.1.1:9523", "bad address '300.1.1.1'"},
        {"[" + unresolvable_host() + "]:9523", "not a numeric IPv4 or IPv6 address"},
        {"127.0.0.1", "ADDR:PORT, such as 127.0.0.1:9523"},
    };
    for (const auto& c : cases) {
        // Started directly, since a program that exits at once has no port to wait for. UDP port 0
        // cannot collide, which leaves the --prometheus argument as the cause of the failure.
        agent_process p({"-l", "127.0.0.1", "-p", "0", "--prometheus", c.arg}, {},
                        ZEB_LISTEN_BINARY);
        ASSERT_TRUE(ends_with_status(p, 1, 3000)) << c.arg;
        EXPECT_NE(p.stderr_text().find(c.err_has), std::string::npos) << p.stderr_text();
    }
    close(taken);
}

// Forged heartbeats of more agents than the table holds, each claiming to
// beat once in 63 years, must not keep a real agent out: it takes the place
// of the one heard from longest ago as soon as it is heard.
TEST(zeb_listen_prometheus, a_real_agent_gets_in_past_a_flood_of_forged_agents) {
    listener l({"--prometheus", "127.0.0.1:0"});
    ASSERT_NE(l.port(), 0) << l.proc().stderr_text();
    int port = l.metrics_port();
    ASSERT_NE(port, 0) << l.proc().stderr_text();
    fake_server forger;
    auto [dest, dest_len] = l.address();
    // In batches that the receive buffer holds, each one read before the next.
    constexpr int k_forged = 5000, k_batch = 100;
    for (int sent = 0; sent < k_forged;) {
        for (int i = 0; i < k_batch; i++, sent++) {
            std::string frame = fake_encode(
                "HTB", {{"interval", "2000000000"}, {"name", "forged-" + std::to_string(sent)}});
            forger.send_raw(frame.data(), frame.size(), dest, dest_len);
        }
        ASSERT_TRUE(l.wait_lines(static_cast<size_t>(sent), 5000)) << sent;
    }
    ASSERT_TRUE(scrape_until(
                    port,
                    [](const std::string& b) {
                        return has_all(b, {"zeb_listen_agents 4096\n",
                                           "zeb_listen_evicted_agents_total 904\n"});
                    },
                    5000)
                    .has_value());

    agent_process agent({"-c", agent_config(l.port(), 1), "-n", "real", "127.0.0.1"});
    ASSERT_TRUE(l.wait_line(" HTB real ", 10000).has_value()) << agent.stderr_text();
    // Two heartbeats at most, however loaded the machine.
    EXPECT_TRUE(scrape_until(
                    port,
                    [](const std::string& b) {
                        return has_all(
                            b, {"zeb_agent_up{agent=\"real\"} 1\n", "zeb_listen_agents 4096\n",
                                "zeb_listen_evicted_agents_total 905\n"});
                    },
                    2000)
                    .has_value());
    EXPECT_TRUE(exits_0_after(agent, SIGTERM));
    EXPECT_TRUE(exits_0_after(l.proc(), SIGTERM));
}
