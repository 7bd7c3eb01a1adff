// zeb -T over the real binary: every report once, in pass order, printed as
// zeb-listen prints a packet, nothing sent and nothing left running.
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <sstream>
#include <string>
#include <vector>

#include "monitors/checks.h"
#include "support/agent_run.h"
#include "support/fake_server.h"
#include "support/namespaces.h"

namespace {

// One printed line split back into its fields. pairs keeps the printed order, which the tests rely
// on when they compare by position.
struct shown_packet {
    std::string source, type, name;
    kv_list pairs;
    std::string get(const std::string& key) const { return kv_get(pairs, key); }
};

// A value as the human line writes it: bare, in double quotes with
// backslash escapes, or a JSON object.
std::string take_value(const std::string& line, size_t& i) {
    // i must stand on the first character of the value. On return it is past the value, at the
    // space before the next pair or beyond the end of the line, and the caller goes on from there.
    std::string out;
    if (i < line.size() && line[i] == '"') {
        for (i++; i < line.size() && line[i] != '"'; i++) {
            // The backslash is dropped and the character after it taken as it is, so an escaped
            // quote does not end the value.
            if (line[i] == '\\' && i + 1 < line.size()) i++;
            out += line[i];
        }
        // Step over the closing quote, so that the caller finds the space before the next pair.
        i++;
        return out;
    }
    // A space ends the value only outside braces and strings: {"a": 1} is taken whole, while in 5
    // b=6 the value is 5.
    int depth = 0;
    bool in_string = false;
    for (; i < line.size(); i++) {
        char c = line[i];
        if (in_string) {
            // Inside a JSON string the escape is kept: the backslash is added here and the
            // character after it below, so an escaped quote does not close the string. Braces in a
            // string do not count towards the depth.
            if (c == '\\')
                out += line[i++];
            else if (c == '"')
                in_string = false;
        } else if (c == '"') {
            in_string = true;
        } else if (c == '{') {
            depth++;
        } else if (c == '}') {
            depth--;
        } else if (c == ' ' && depth == 0) {
            break;
        }
        out += line[i];
    }
    return out;
}

// "DATE TIME SOURCE TYPE NAME key=value ..." per line.
std::vector<shown_packet> parse_lines(const std::string& text) {
    std::vector<shown_packet> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        std::istringstream head(line);
        std::string date, time;
        shown_packet p;
        head >> date >> time >> p.source >> p.type >> p.name;
        // The position just after the name. If the line ends there, or has too few words, tellg
        // gives -1, which as a size_t is larger than any line, so the loop is skipped and the
        // packet has no pairs.
        size_t i = static_cast<size_t>(head.tellg());
        while (i < line.size() && line[i] == ' ') {
            // Step over the space, then read the key up to the first '='. A later '=' belongs to
            // the value.
            size_t eq = line.find('=', ++i);
            if (eq == std::string::npos) break;
            std::string key = line.substr(i, eq - i);
            i = eq + 1;
            p.pairs.emplace_back(key, take_value(line, i));
        }
        out.push_back(p);
    }
    return out;
}

std::vector<std::string> plugins_of(const std::vector<shown_packet>& shown) {
    std::vector<std::string> out;
    for (const auto& p : shown) out.push_back(p.get("plugin"));
    return out;
}

// Whether a process runs whose command line holds word as one argument.
bool process_with_arg(const std::string& word) {
    return !processes_with_arg(word).empty();
}

// commands is the inside of a JSON list: objects separated by commas, without the brackets.
std::string checks_config(int port, const std::string& commands, const std::string& extra = "") {
    return agent_config(port, 10,
                        ", \"ping_monitor\": {\"hosts\": [\"127.0.0.1\"], \"count\": 1}"
                        ", \"nagios_runner\": {\"commands\": [" +
                            commands + "]" + extra + "}");
}

// The order matters: the tests pick reports by their index here, and the first five are the ones
// that need no list in the configuration.
const std::vector<std::string> k_pass = {"os_info",      "cpu_monitor",     "memory_monitor",
                                         "disk_monitor", "network_monitor", "ping_monitor",
                                         "nagios_runner"};

TEST(test_run, every_report_once_in_pass_order) {
    fake_server srv("127.0.0.1");
    std::string fx = ZEB_FIXTURES "/checks/";
    std::string cfg =
        checks_config(srv.port(), "{\"name\": \"st\", \"command\": \"" + fx +
                                      "status.sh 1\"},"
                                      "{\"name\": \"two\", \"command\": \"" +
                                      fx +
                                      "two_lines.sh\"},"
                                      "{\"name\": \"echo\", \"command\": \"echo 'OK; name=x'\"}");
    run_result r = run_to_end({"-T", "-n", "probe", "-c", cfg, "127.0.0.1"});
    ASSERT_EQ(r.code, 0) << r.err;
    std::vector<shown_packet> shown = parse_lines(r.out);
    EXPECT_EQ(plugins_of(shown), k_pass) << r.out;
    for (const auto& p : shown) {
        EXPECT_EQ(p.source, "-");
        EXPECT_EQ(p.type, "PLG");
        EXPECT_EQ(p.name, "probe");
        ASSERT_GE(p.pairs.size(), 4u);
        size_t n = p.pairs.size();
        EXPECT_EQ(p.pairs[n - 3].first + "=" + p.pairs[n - 3].second, "name=probe");
        EXPECT_EQ(p.pairs[n - 2].first + "=" + p.pairs[n - 2].second, "id=1");
        EXPECT_EQ(p.pairs[n - 1].first, "time");
    }
    ASSERT_EQ(shown.size(), k_pass.size());
    const shown_packet& checks = shown[6];
    kv_list want = {{"plugin", "nagios_runner"},
                    {"st_status", "WARNING"},
                    {"st_status_code", "1"},
                    {"st_output", "STATUS 1 "},
                    {"st_code", "1"},
                    {"two_status", "OK"},
                    {"two_status_code", "0"},
                    {"two_output", "FIRST line "},
                    {"two_first", "1"},
                    {"two_second", "2"},
                    {"echo_status", "OK"},
                    {"echo_status_code", "0"},
                    {"echo_output", "OK, name=x"}};
    kv_list got(checks.pairs.begin(),
                checks.pairs.begin() + std::min(want.size(), checks.pairs.size()));
    EXPECT_EQ(got, want) << r.out;
    EXPECT_EQ(shown[5].get("127_0_0_1_loss"), "0.00000") << r.out;
    // The network report is a reading a second after the baseline: its
    // growth is there.
    EXPECT_NE(shown[4].get("interfaces").find("\"bytes_recv_delta\":"), std::string::npos) << r.out;
    usleep(200000);
    EXPECT_EQ(srv.packets().size(), 0u);
}

// The report holds the checks that fit with room for name, id and time,
// and says once how many were left out.
TEST(test_run, thirty_two_checks_show_the_budget) {
    std::string commands;
    for (int i = 1; i <= 32; i++)
        commands += std::string(i > 1 ? "," : "") + "{\"name\": \"c" + std::to_string(i) +
                    "\", \"command\": \"echo OK\"}";
    std::string cfg =
        agent_config(50003, 10, ", \"nagios_runner\": {\"commands\": [" + commands + "]}");
    run_result r = run_to_end({"-v", "-T", "-n", "probe", "-c", cfg});
    ASSERT_EQ(r.code, 0) << r.err;
    std::vector<shown_packet> shown = parse_lines(r.out);
    ASSERT_FALSE(shown.empty());
    const shown_packet& checks = shown.back();
    ASSERT_EQ(checks.get("plugin"), "nagios_runner") << r.out;
    int fit = checks_that_fit();
    // "plugin", three pairs a check, "_timestamp", "name", "id", "time".
    ASSERT_EQ(checks.pairs.size(), static_cast<size_t>(1 + 3 * fit + 4)) << r.out;
    // Pair 0 is "plugin" and check k fills pairs 3k - 2 to 3k, so the last check's output is at 3
    // * fit: with 10 checks, pair 30 is c10_output.
    EXPECT_EQ(checks.pairs[3 * fit].first, "c" + std::to_string(fit) + "_output");
    EXPECT_EQ(checks.get("name"), "probe");
    EXPECT_NE(r.err.find("nagios_runner: 32 checks configured, " + std::to_string(fit) +
                         " fit in one report"),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("nagios_runner: " + std::to_string(32 - fit) +
                         " checks left out, the report is full"),
              std::string::npos)
        << r.err;
}

// No file, no hosts: the defaults, the agent's own name, the five reports
// that need no list.
TEST(test_run, without_configuration) {
    // Only the directory of this file is used: as HOME, it keeps the user's own home out of the
    // run.
    std::string home = write_temp_file("x", "");
    home = home.substr(0, home.rfind('/'));
    run_result r = run_to_end({"-T"}, {"HOME=" + home});
    ASSERT_EQ(r.code, 0) << r.err;
    std::vector<shown_packet> shown = parse_lines(r.out);
    EXPECT_EQ(plugins_of(shown), std::vector<std::string>(k_pass.begin(), k_pass.begin() + 5))
        << r.out;
    // The zeroed buffer and the size less one keep the name terminated even if it is cut.
    char host[256] = "";
    gethostname(host, sizeof host - 1);
    std::string name(host);
    // The name up to the first dot; without a dot, find gives npos and the whole name stays.
    name = name.substr(0, name.find('.'));
    for (const auto& p : shown) EXPECT_EQ(p.name, name);
}

// A host name with the record's separator in it, in a UTS namespace of the
// test's own: the name goes out cleaned as other outside text, and the
// trailer's name is the one shown.
TEST(test_run, a_host_name_with_a_separator_goes_out_cleaned) {
    std::string home = write_temp_file("x", "");
    home = home.substr(0, home.rfind('/'));
    run_result r;
    std::string failed;
    std::string refused = in_namespaces(CLONE_NEWUTS, [&] {
        const char host[] = "web;1=x.example";
        if (sethostname(host, sizeof host - 1) != 0) {
            failed = "sethostname failed";
            return;
        }
        r = run_to_end({"-T"}, {"HOME=" + home});
    });
    if (!refused.empty()) GTEST_SKIP() << refused;
    ASSERT_EQ(failed, "");
    ASSERT_EQ(r.code, 0) << r.err;
    std::vector<shown_packet> shown = parse_lines(r.out);
    ASSERT_FALSE(shown.empty()) << r.out;
    for (const auto& p : shown) EXPECT_EQ(p.name, "web,1=x") << r.out;
    EXPECT_EQ(r.out.find("web;1"), std::string::npos) << r.out;
}

// A check that outlives its timeout is killed before -T ends, and SIGINT
// ends a run at once with what it started.
TEST(test_run, leaves_no_process_behind) {
    // The pid makes the argument easy to tell from other sleeps, and the leading 3 makes it long:
    // pid 1234 gives 31234.25 seconds, far beyond the test's waits.
    std::string marker = "3" + std::to_string(getpid()) + ".25";
    std::string check = "{\"name\": \"slow\", \"command\": \"sleep " + marker + "\"}";
    std::string cfg = agent_config(
        50003, 10, ", \"nagios_runner\": {\"timeout\": 1, \"commands\": [" + check + "]}");
    run_result r = run_to_end({"-T", "-c", cfg});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.out.find("slow_output=\"timed out after 1 s\""), std::string::npos) << r.out;
    EXPECT_FALSE(process_with_arg(marker));

    // The same check without the timeout of 1 s, so that it is still running when SIGINT arrives.
    cfg = agent_config(50003, 10, ", \"nagios_runner\": {\"commands\": [" + check + "]}");
    agent_process zeb({"-T", "-c", cfg});
    // Wait up to 5 s for the sleep to appear. A signal sent earlier would not show that a running
    // check is ended too.
    bool running = false;
    for (int i = 0; i < 100 && !running; i++) {
        usleep(50000);
        running = process_with_arg(marker);
    }
    ASSERT_TRUE(running) << zeb.stderr_text();
    double t0 = mono_now();
    zeb.signal(SIGINT);
    ASSERT_TRUE(ends_with_status(zeb, 1, 3000));
    EXPECT_LT(mono_now() - t0, 1.5);
    EXPECT_FALSE(process_with_arg(marker));
    // The interrupted check never finished, so its report must not have been printed.
    EXPECT_EQ(zeb.stdout_text().find("nagios_runner"), std::string::npos);
}

}  // namespace
