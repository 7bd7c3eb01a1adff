// No monitor stalls the others: a df that hangs, checks that take their
// time or leave a process behind, pings to hosts that never answer, and df
// output far longer than any buffer. Real children, the real binary, and
// hostile hosts built in namespaces of a test thread's own (network and
// mount namespaces are per thread, so nothing of this machine changes).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "monitors/checks.h"
#include "monitors/disk/disk.h"
#include "monitors/ping/ping_command.h"
#include "monitors/ping/ping_job.h"
#include "monitors/ping/ping_report.h"
#include "platform/log.h"
#include "support/agent_run.h"
#include "support/fake_server.h"
#include "support/files.h"
#include "support/logged.h"
#include "support/monitor_config.h"
#include "support/namespaces.h"
#include "support/records.h"
#include "support/run_job.h"

namespace {

namespace fs = std::filesystem;

std::string ping_missing() {
    return access("/usr/bin/ping", X_OK) == 0 || access("/bin/ping", X_OK) == 0
               ? ""
               : "ping is not installed";
}

}  // namespace

TEST(checks_side_by_side, a_detached_grandchild_does_not_hold_the_result) {
    config cfg = default_config();
    add_check(cfg, "bg",
              "(setsid sleep 6 >/dev/null 2>&1 <&1 &) ; (setsid sleep 6 &); echo OK started");
    auto msg = new_record();
    child_set set(nullptr, 8);
    double t0 = mono_now();
    ASSERT_TRUE(run_job<checks_commands>(cfg, *msg, set));
    EXPECT_LT(mono_now() - t0, 2.0);
    kv_list got = pairs_of(*msg);
    ASSERT_GE(got.size(), 4u);
    EXPECT_EQ(got[1], (std::pair<std::string, std::string>{"bg_status", "OK"}));
    EXPECT_EQ(got[3], (std::pair<std::string, std::string>{"bg_output", "OK started"}));
}

TEST(checks_side_by_side, parallel_runs_at_once_reports_in_config_order) {
    struct parallel_case {
        int parallel;
        double least, most;
    } cases[] = {{4, 1.9, 3.5}, {1, 7.9, 10.0}};
    for (const auto& c : cases) {
        config cfg = default_config();
        cfg.nagios_parallel = c.parallel;
        // Later checks print first, so the order of ending is not the order of the report.
        for (int i = 0; i < 8; ++i)
            add_check(cfg, "c" + std::to_string(i),
                      "sleep " + std::to_string(1.0 - 0.1 * (i % 4)) + "; echo C" +
                          std::to_string(i) + " OK; sleep " + std::to_string(0.1 * (i % 4)));
        auto msg = new_record();
        child_set set(nullptr, 16);
        double t0 = mono_now();
        ASSERT_TRUE(run_job<checks_commands>(cfg, *msg, set));
        double took = mono_now() - t0;
        EXPECT_GE(took, c.least) << "parallel " << c.parallel;
        EXPECT_LE(took, c.most) << "parallel " << c.parallel;
        kv_list got = pairs_of(*msg);
        ASSERT_EQ(got.size(), 1u + 8 * 3 + 1);
        for (int i = 0; i < 8; ++i) {
            std::string n = "c" + std::to_string(i);
            EXPECT_EQ(got[1 + 3 * i], (std::pair<std::string, std::string>{n + "_status", "OK"}));
            EXPECT_EQ(got[3 + 3 * i].second, "C" + std::to_string(i) + " OK");
        }
    }
}

namespace {

// A FUSE file system whose server never answers, mounted in the calling
// thread's own mount namespace: a dead network server as df meets it. The
// agent measures everything else itself and hands only this one to df. ""
// or why it cannot be made here.
std::string mount_dead_server(const std::string& dir, int* fuse_fd) {
    *fuse_fd = open("/dev/fuse", O_RDWR | O_CLOEXEC);
    if (*fuse_fd < 0) return std::string("/dev/fuse: ") + strerror(errno);
    std::string opts = "fd=" + std::to_string(*fuse_fd) + ",rootmode=40000,user_id=0,group_id=0";
    if (mount("deadserver", dir.c_str(), "fuse", MS_NOSUID | MS_NODEV, opts.c_str()) != 0)
        return std::string("FUSE mount: ") + strerror(errno);
    return "";
}

}  // namespace

// A child stuck past SIGKILL cannot be made; one that the set was told not to
// wait for stands in for it. No second run starts beside it: the checks
// report the stuck one as such, and the disk report (df runs only for the
// dead server's mount here) goes out with the local file systems alone.
TEST(monitor_stuck_child, no_second_df_or_check_while_the_first_is_still_there) {
    std::string dead = fs::temp_directory_path() / ("zeb-dead-" + std::to_string(getpid()));
    fs::create_directories(dead);
    std::string setup_error, log, partitions;
    bool sent = false;
    std::string refused = in_namespaces(CLONE_NEWNS, [&] {
        int fuse = -1;
        setup_error = mount_dead_server(dead, &fuse);
        if (setup_error.empty()) {
            child_set set(nullptr, 8);
            child_spec spec;
            spec.shell_command = "exec sleep 2";
            spec.name = "df";
            set.abandon(set.start(spec));
            auto msg = new_record();
            log =
                logged(LOG_LVL_WARN, [&] { sent = run_job<disk_df>(default_config(), *msg, set); });
            if (sent) partitions = msg->pairs[1].value;
        }
        if (fuse >= 0) close(fuse);
    });
    fs::remove(dead);
    if (!refused.empty()) GTEST_SKIP() << refused;
    if (!setup_error.empty()) GTEST_SKIP() << setup_error;
    EXPECT_NE(log.find("df still running from an earlier pass"), std::string::npos) << log;
    ASSERT_TRUE(sent);
    EXPECT_NE(partitions.find("\"/\":{"), std::string::npos) << partitions;
    EXPECT_EQ(partitions.find(dead), std::string::npos) << partitions;

    child_set set(nullptr, 8);
    child_spec spec;
    spec.shell_command = "exec sleep 2";
    spec.name = "check:0";
    set.abandon(set.start(spec));
    config cfg = default_config();
    add_check(cfg, "load", "echo fresh");
    add_check(cfg, "other", "echo fine");
    auto msg = new_record();
    log = logged(LOG_LVL_WARN, [&] { sent = run_job<checks_commands>(cfg, *msg, set); });
    ASSERT_TRUE(sent);
    EXPECT_NE(log.find("load still running from an earlier pass"), std::string::npos) << log;
    kv_list got = pairs_of(*msg);
    ASSERT_GE(got.size(), 7u);
    EXPECT_EQ(got[1].second, "UNKNOWN");
    EXPECT_EQ(got[3].second, "still running from an earlier pass");
    EXPECT_EQ(got[6].second, "fine");
}

TEST(ping_side_by_side, twenty_hosts_at_count_3_take_one_pass_of_their_own) {
    std::string why = ping_missing();
    if (!why.empty()) GTEST_SKIP() << why;
    config cfg = default_config();
    for (int i = 1; i <= 20; ++i) add_ping_host(cfg, "127.0.0." + std::to_string(i));
    cfg.ping_count = 3;
    cfg.ping_timeout = 2;
    auto msg = new_record();
    child_set set(nullptr, 64);
    double t0 = mono_now();
    ASSERT_TRUE(run_job<ping_commands>(cfg, *msg, set));
    double took = mono_now() - t0;
    EXPECT_LT(took, 4.5) << "the hosts were pinged one after another";
    // The report holds the hosts that fit, in host order.
    kv_list got = pairs_of(*msg);
    int fit = ping_hosts_that_fit();
    ASSERT_GE(fit, 10);
    ASSERT_GE(got.size(), 1u + 4 * fit);
    if (got[4].second == "100.00000") GTEST_SKIP() << "ICMP to 127.0.0.1 is not answered here";
    for (int i = 1; i <= fit; ++i) {
        std::string prefix = "127_0_0_" + std::to_string(i);
        EXPECT_EQ(got[1 + 4 * (i - 1)].first, prefix + "_rtt_min");
        EXPECT_EQ(got[4 + 4 * (i - 1)],
                  (std::pair<std::string, std::string>{prefix + "_loss", "0.00000"}));
    }
}

TEST(ping_side_by_side, hosts_that_never_answer_end_the_pass_in_time) {
    std::string why = ping_missing();
    if (!why.empty()) GTEST_SKIP() << why;
    struct silent_case {
        int count, timeout;
        double least, most;  // count - 1 + timeout (as taken), and that + 2
        const char* warn;
    } cases[] = {
        {2, 2, 2.9, 5.0, nullptr},
        {0, 0, 4.9, 7.0, "ping count 0 is taken as 1"},
    };
    for (const auto& c : cases) {
        config cfg = default_config();
        for (int i = 1; i <= 8; ++i) add_ping_host(cfg, "127.0.0." + std::to_string(i));
        cfg.ping_count = c.count;
        cfg.ping_timeout = c.timeout;
        std::string warned = logged(LOG_LVL_WARN, [&] { ping_log_settings(cfg); });
        if (c.warn != nullptr) {
            EXPECT_NE(warned.find(c.warn), std::string::npos) << warned;
            EXPECT_NE(warned.find("ping timeout 0 is taken as 5 s"), std::string::npos) << warned;
        } else {
            EXPECT_EQ(warned, "");
        }
        auto msg = new_record();
        bool sent = false;
        double took = 0;
        bool ready = false;
        std::string refused = in_namespaces(CLONE_NEWNET, [&] {
            if (!set_up_network({{"/proc/sys/net/ipv4/icmp_echo_ignore_all", "1\n"}}).empty())
                return;
            ready = true;
            child_set set(nullptr, 64);
            double t0 = mono_now();
            sent = run_job<ping_commands>(cfg, *msg, set);
            took = mono_now() - t0;
        });
        if (!refused.empty()) GTEST_SKIP() << refused;
        if (!ready) GTEST_SKIP() << "cannot set up the network namespace";
        ASSERT_TRUE(sent);
        EXPECT_GE(took, c.least) << c.count << "/" << c.timeout;
        EXPECT_LE(took, c.most) << c.count << "/" << c.timeout;
        ASSERT_EQ(msg->count, 1 + 8 * 4 + 1);
        for (int h = 0; h < 8; ++h) {
            EXPECT_STREQ(msg->pairs[1 + 4 * h].value, "inf");
            EXPECT_STREQ(msg->pairs[4 + 4 * h].value, "100.00000");
        }
    }
}

TEST(disk_no_cap, three_thousand_mounts_and_the_last_one_is_reported) {
    std::string base = fs::temp_directory_path() / ("zeb-mounts-" + std::to_string(getpid()));
    fs::create_directories(base);
    // Long mount points: df's output comes to over 384 KB.
    std::string sub = base + "/" + std::string(80, 'd');
    std::string last = sub + "/m2999";
    bool sent = false;
    std::string value;
    std::string setup_error;
    std::string refused = in_namespaces(CLONE_NEWNS, [&] {
        if (mount("zebtest", base.c_str(), "tmpfs", 0, "size=1m") != 0) {
            setup_error = std::string("mount: ") + strerror(errno);
            return;
        }
        if (mkdir(sub.c_str(), 0700) != 0) {
            setup_error = std::string("mkdir: ") + strerror(errno);
            return;
        }
        for (int i = 0; i < 3000; ++i) {
            std::string dir = sub + "/m" + std::to_string(i);
            if (mkdir(dir.c_str(), 0700) != 0 ||
                mount("zebtest", dir.c_str(), "tmpfs", 0, "size=64k") != 0) {
                setup_error = "mount " + dir + ": " + strerror(errno);
                return;
            }
        }
        config cfg = default_config();
        add_disk_mount(cfg, last);
        auto msg = new_record();
        child_set set;
        sent = run_job<disk_df>(cfg, *msg, set);
        if (sent) value = msg->pairs[1].value;
    });
    fs::remove(base);
    if (!refused.empty()) GTEST_SKIP() << refused;
    if (!setup_error.empty()) GTEST_SKIP() << setup_error;
    ASSERT_TRUE(sent) << "a mount listed late by df was lost";
    EXPECT_EQ(value.rfind("@{\"" + last + "\":{\"total\":65536,\"used\":0,\"free\":65536,", 0), 0u)
        << value;
}

namespace {

// The PATH entry of an environment whose first df never returns and ignores
// SIGTERM, as one waiting on a dead file server does; it writes its pid first.
std::string hung_df_path(const std::string& pid_file) {
    std::string df = write_temp_file(
        "df", "#!/bin/sh\necho $$ > '" + pid_file + "'\ntrap '' TERM\nexec sleep 60\n");
    chmod(df.c_str(), 0755);
    const char* path = getenv("PATH");
    return "PATH=" + fs::path(df).parent_path().string() + ":" + (path ? path : "/usr/bin:/bin");
}

// The command line that starts the agent with args in a mount namespace of
// its own holding a FUSE mount at dead whose server (the agent itself,
// which holds /dev/fuse and never reads it) never answers: the agent hands
// that mount point to df.
std::vector<std::string> with_dead_server(const std::string& dead,
                                          const std::vector<std::string>& args) {
    std::vector<std::string> v = {
        "-m",
        "--propagation",
        "private",
        "sh",
        "-c",
        "exec 3<>/dev/fuse && mount -i -t fuse -o fd=3,rootmode=40000,user_id=0,group_id=0 "
        "deadserver \"$0\" && exec \"$@\"",
        dead};
    v.insert(v.end(), args.begin(), args.end());
    return v;
}

// The mount point for with_dead_server, removed at the end; refused says
// why no such mount can be made here.
struct dead_mount_point {
    std::string path;
    std::string refused;
    explicit dead_mount_point(const char* name)
        : path(fs::temp_directory_path() / (name + std::to_string(getpid()))) {
        fs::create_directories(path);
        std::string cmd = "unshare";
        for (const auto& a : with_dead_server(path, {"true"})) cmd += " '" + a + "'";
        if (system((cmd + " 2>/dev/null").c_str()) != 0)
            refused = "no FUSE mount in a namespace here";
    }
    ~dead_mount_point() { fs::remove(path); }
};

}  // namespace

TEST(disk_hung_df, warns_at_its_deadline_while_cpu_reports_keep_their_interval) {
    dead_mount_point mp("zeb-dead-");
    if (!mp.refused.empty()) GTEST_SKIP() << mp.refused;
    const std::string& dead = mp.path;
    fake_server server;
    std::string pid_file = write_temp_file("df.pid", "");
    std::remove(pid_file.c_str());
    std::string cfg =
        write_temp_file("zeb.json", "{\"hb_port\": " + std::to_string(server.port()) +
                                        ", \"interval\": 3600, \"plugins\": {"
                                        "\"cpu_monitor\": {\"interval\": 1},"
                                        "\"memory_monitor\": {\"interval\": 3600},"
                                        "\"network_monitor\": {\"interval\": 3600},"
                                        "\"disk_monitor\": {\"interval\": 3600, \"timeout\": 3}}}");
    agent_process agent(with_dead_server(dead, {ZEB_BINARY, "-c", cfg, "-v", "127.0.0.1"}),
                        {hung_df_path(pid_file)}, "unshare");
    pid_t df = wait_pid_file(pid_file, 5000);
    ASSERT_GT(df, 0) << agent.stderr_text();
    EXPECT_TRUE(agent.wait_stderr("df timed out after 3 s", 6000)) << agent.stderr_text();
    double seen = mono_now();
    for (int i = 0; i < 200 && !process_gone(df); ++i) usleep(10000);
    EXPECT_TRUE(process_gone(df)) << "df outlived its deadline";
    usleep(1500000);

    // CPU reports from the start on, never more than the hold of the first pass apart.
    std::vector<double> at;
    for (const auto& p : server.packets())
        if (p.plugin() == "cpu_monitor") at.push_back(p.at);
    ASSERT_GE(at.size(), 4u) << agent.stderr_text();
    for (size_t i = 1; i < at.size(); ++i) EXPECT_LE(at[i] - at[i - 1], 2.3) << "report " << i;
    EXPECT_GE(at.back(), seen - 1.5);
    // The local file systems were measured in the agent and go out without
    // the dead one.
    auto disk = server.wait_type("PLG", 1000, "disk_monitor");
    ASSERT_TRUE(disk.has_value());
    EXPECT_EQ(disk->get("partitions").find(dead), std::string::npos);
    EXPECT_GE(disk->at, seen - 0.5);
    EXPECT_TRUE(exits_0_after(agent, SIGTERM));
}

TEST(disk_hung_df, sigterm_ends_the_agent_at_once_and_kills_df) {
    dead_mount_point mp("zeb-dead2-");
    if (!mp.refused.empty()) GTEST_SKIP() << mp.refused;
    const std::string& dead = mp.path;
    fake_server server;
    std::string pid_file = write_temp_file("df.pid", "");
    std::remove(pid_file.c_str());
    std::string cfg = agent_config(server.port(), 1);
    agent_process agent(with_dead_server(dead, {ZEB_BINARY, "-c", cfg, "127.0.0.1"}),
                        {hung_df_path(pid_file)}, "unshare");
    pid_t df = wait_pid_file(pid_file, 5000);
    ASSERT_GT(df, 0) << agent.stderr_text();
    double t0 = mono_now();
    ASSERT_TRUE(exits_0_after(agent, SIGTERM)) << "the agent waited for df";
    EXPECT_LT(mono_now() - t0, 1.0);
    for (int i = 0; i < 100 && !process_gone(df); ++i) usleep(10000);
    EXPECT_TRUE(process_gone(df)) << "df outlived the agent";
}
