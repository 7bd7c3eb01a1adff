// An agent that cannot ping at all: no capability, ICMP datagram sockets
// closed by the namespace's ping_group_range, and a ping command that cannot
// start (its file capability is outside the bounding set) or cannot open
// its socket (a copy without the capability). No pairs may be sent for
// hosts nobody measured, and one WARN says why.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "support/agent_run.h"
#include "support/fake_server.h"
#include "support/files.h"
#include "support/namespaces.h"

namespace fs = std::filesystem;

namespace {

struct no_way_case {
    const char* name;
    bool uncapped_copy;  // a ping without its file capability first in PATH
    const char* reason;
};

class ping_no_way : public testing::TestWithParam<no_way_case> {};

std::string system_ping() {
    for (const char* p : {"/usr/bin/ping", "/bin/ping"})
        if (access(p, X_OK) == 0) return p;
    return "";
}

}  // namespace

TEST_P(ping_no_way, no_pairs_and_one_warning) {
    const no_way_case& c = GetParam();
    if (geteuid() != 0) GTEST_SKIP() << "needs root to change user";
    std::string ping = system_ping();
    if (ping.empty()) GTEST_SKIP() << "ping is not installed";
    std::string bin = temp_dir();
    chmod(bin.c_str(), 0755);
    if (c.uncapped_copy) {
        // A plain copy carries no file capability.
        fs::copy_file(ping, bin + "/ping");
        chmod((bin + "/ping").c_str(), 0755);
    }
    std::string failure, refused;
    std::thread t([&] {
        if (unshare(CLONE_NEWNET) != 0) {
            refused = "no new network namespace";
            return;
        }
        refused = set_up_network({{"/proc/sys/net/ipv4/ping_group_range", "1 0"}});
        if (!refused.empty()) return;
        fake_server server;
        std::string cfg =
            agent_config(server.port(), 3600,
                         monitors_every(3600,
                                        ", \"ping_monitor\": {\"interval\": 1, \"count\": 1, "
                                        "\"timeout\": 1, \"hosts\": [\"127.0.0.1\", \"::1\"]}"));
        chmod(dir_of(cfg).c_str(), 0755);
        chmod(cfg.c_str(), 0644);
        agent_process agent({"--reuid=65534", "--regid=65534", "--clear-groups",
                             "--bounding-set=-all", ZEB_BINARY, "-c", cfg, "-v", "127.0.0.1"},
                            {"PATH=" + bin + ":/usr/sbin:/usr/bin:/sbin:/bin"}, "setpriv");
        std::string warn = "ping: no way to send echoes: ";
        if (!agent.wait_stderr(warn, 8000)) {
            failure = "no \"" + warn + "\":\n" + agent.stderr_text();
            return;
        }
        // The ping monitor runs every second: three more passes would have
        // sent a report and logged the line again.
        auto report = server.wait_type("PLG", 3500, "ping_monitor");
        if (report) failure += "a ping report: " + report->get("127_0_0_1_loss") + "\n";
        std::string log = agent.stderr_text();
        size_t at = log.find(warn);
        std::string line = log.substr(at, log.find('\n', at) - at);
        if (line.find(c.reason) == std::string::npos ||
            line.find("; hosts not measured") == std::string::npos)
            failure += "the line: " + line + "\n";
        if (log.find(warn, at + 1) != std::string::npos) failure += "logged twice:\n" + log;
        if (!server.wait_type("PLG", 1000, "cpu_monitor"))
            failure += "the other monitors stopped too\n";
    });
    t.join();
    fs::remove_all(bin);
    if (!refused.empty()) GTEST_SKIP() << refused;
    EXPECT_EQ(failure, "");
}

INSTANTIATE_TEST_SUITE_P(
    ways, ping_no_way,
    testing::Values(no_way_case{"cannot_start", false,
                                "cannot start ping: Operation not permitted"},
                    no_way_case{"cannot_send", true, "ping exits with status 2 before it sends"}),
    [](const testing::TestParamInfo<no_way_case>& info) { return info.param.name; });
