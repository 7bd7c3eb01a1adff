// The real agent beside file systems that the tests make in mount
// namespaces of their own: a mount behind a stopped FUSE server, a report
// too full for every mount, and what the agent touches (under strace).
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>

#include <set>
#include <string>
#include <vector>

#include "monitors/disk/disk.h"
#include "monitors/disk/mount_scratch.h"
#include "support/agent_run.h"
#include "support/fake_server.h"
#include "support/files.h"
#include "support/logged.h"
#include "support/namespaces.h"
#include "support/strict_json.h"

namespace {

// The mount points under base that the report holds.
std::set<std::string> reported_under(const std::string& partitions, const std::string& base) {
    std::set<std::string> out;
    auto doc = strict_json::parse(partitions, k_agent_json);
    if (!doc) return {"(not JSON) " + partitions};
    for (const auto& m : doc->members)
        if (m.first.rfind(base + "/", 0) == 0) out.insert(m.first);
    return out;
}

// The "partitions" object of zeb -T's disk line, without its '@'.
std::string partitions_of(const std::string& out) {
    size_t at = out.find(" plugin=disk_monitor partitions=");
    if (at == std::string::npos) return "";
    at += strlen(" plugin=disk_monitor partitions=");
    return out.substr(at, out.find(" _timestamp=", at) - at);
}

}  // namespace

// A tmpfs below a FUSE mount whose server has stopped: the monitor thread
// never looks it up, so CPU reports keep their pace, the disk report carries
// the other file systems, and SIGTERM ends the agent and zeb -T at once.
TEST(disk_agent, a_mount_below_a_stopped_fuse_server_never_holds_the_agent) {
    if (run_shell("command -v bindfs").code != 0) GTEST_SKIP() << "bindfs is not installed";
    mount_base base;
    ASSERT_FALSE(base.path.empty());
    fake_server server;
    std::string cfg =
        write_temp_file("zeb.json", "{\"hb_port\": " + std::to_string(server.port()) +
                                        ", \"interval\": 3600, \"plugins\": {"
                                        "\"cpu_monitor\": {\"interval\": 1},"
                                        "\"memory_monitor\": {\"interval\": 3600},"
                                        "\"network_monitor\": {\"interval\": 3600},"
                                        "\"disk_monitor\": {\"interval\": 2, \"timeout\": 2}}}");
    std::string failed;
    bool fired = false;
    std::vector<double> cpu_at;
    std::string disk, agent_err;
    double term_took = -1, once_took = -1, once_term_took = -1;
    run_result once;
    std::string refused = in_namespaces(CLONE_NEWNS, [&] {
        const std::string& b = base.path;
        std::unique_ptr<fuse_server> fuse;
        failed = mount_below_stopped_fuse(b, fuse);
        if (!failed.empty()) return;
        watchdog dog(*fuse, 25);
        {
            agent_process agent({"-c", cfg, "127.0.0.1"});
            usleep(4500000);
            for (const auto& p : server.packets())
                if (p.plugin() == "cpu_monitor") cpu_at.push_back(p.at);
            auto d = server.wait_type("PLG", 3000, "disk_monitor");
            if (d) disk = d->get("partitions");
            double t0 = mono_now();
            agent.signal(SIGTERM);
            if (agent.wait_exit(3000)) term_took = mono_now() - t0;
            agent_err = agent.stderr_text();
        }
        // zeb -T to its end: df dies at its deadline, the rest is reported.
        double t0 = mono_now();
        once = run_to_end({"-v", "-T", "-c", cfg, "127.0.0.1"}, {}, 15000);
        once_took = mono_now() - t0;
        {
            agent_process t({"-T", "-c", cfg, "127.0.0.1"});
            usleep(700000);
            double t1 = mono_now();
            t.signal(SIGTERM);
            if (t.wait_exit(3000)) once_term_took = mono_now() - t1;
        }
        fired = dog.fired();
    });
    if (!refused.empty()) GTEST_SKIP() << refused;
    if (failed.rfind("SKIP ", 0) == 0) GTEST_SKIP() << failed.substr(5);
    ASSERT_EQ(failed, "");
    const std::string& b = base.path;
    EXPECT_FALSE(fired) << "the agent hung on the stopped server";
    ASSERT_GE(cpu_at.size(), 3u) << agent_err;
    for (size_t i = 1; i < cpu_at.size(); ++i)
        EXPECT_LE(cpu_at[i] - cpu_at[i - 1], 2.3) << "CPU report " << i;
    EXPECT_NE(disk.find("\"" + b + "\":{\"total\":4194304,"), std::string::npos) << disk;
    EXPECT_EQ(disk.find(b + "/fuse"), std::string::npos) << disk;
    EXPECT_GE(term_took, 0) << "the agent still ran 3 s after SIGTERM\n" << agent_err;
    EXPECT_LT(term_took, 1.5);
    EXPECT_EQ(once.code, 0) << once.err;
    EXPECT_LT(once_took, 10.0);
    EXPECT_NE(partitions_of(once.out).find("\"" + b + "\":{\"total\":4194304,"), std::string::npos)
        << once.out;
    EXPECT_GE(once_term_took, 0) << "zeb -T still ran 3 s after SIGTERM";
    EXPECT_LT(once_term_took, 1.5);
}

// Seventy mounts that cannot all fit, and sixty more that skip_mounts skips:
// zeb -T says how many are left out, and neither the skipped ones nor those
// left out are ever looked up (strace shows every path the agent touches).
// The last ten have long names: the least entry they could make cannot fit
// the room the others leave, so nothing of theirs may be touched.
TEST(disk_agent, skipped_and_left_out_mounts_are_never_touched) {
    if (run_shell("command -v strace").code != 0) GTEST_SKIP() << "strace is not installed";
    mount_base base;
    ASSERT_FALSE(base.path.empty());
    const std::string& b = base.path;
    std::string cfg = write_temp_file(
        "zeb.json", "{\"plugins\": {\"disk_monitor\": {\"skip_mounts\": [\"" + b +
                        "/skipped/*\"]}, \"network_monitor\": {\"interval\": 3600}}}");
    std::string trace = write_temp_file("strace.txt", "");
    std::string failed;
    run_result r;
    bool all_local = true;
    const std::string longer(150, 'z');
    std::vector<std::string> ours;
    for (int i = 10; i < 70; ++i)
        ours.push_back(b + "/kept/container-overlay-" + std::to_string(i) + "/merged");
    for (int i = 10; i < 20; ++i) ours.push_back(b + "/kept/" + longer + std::to_string(i));
    std::string refused = in_namespaces(CLONE_NEWNS, [&] {
        failed = sh("cd '" + b + "' && mount -t tmpfs -o size=1m base . && cd '" + b +
                    "' && for i in $(seq 10 69); do for w in kept skipped; do "
                    "d=$w/container-overlay-$i/merged; mkdir -p $d; "
                    "mount -t tmpfs -o size=64k t$i $d; done; done; for i in $(seq 10 19); do "
                    "d=kept/" +
                    longer + "$i; mkdir -p $d; mount -t tmpfs -o size=64k z$i $d; done");
        if (!failed.empty()) return;
        // Whether every mount here is one of the kernel's own kinds, told
        // apart from the agent's list.
        static const std::set<std::string> kernel_kinds = {
            "ext2",      "ext3",    "ext4",       "xfs",    "btrfs",  "tmpfs",       "devtmpfs",
            "overlay",   "proc",    "sysfs",      "devpts", "cgroup", "cgroup2",     "mqueue",
            "tracefs",   "debugfs", "securityfs", "pstore", "bpf",    "binfmt_misc", "configfs",
            "hugetlbfs", "fusectl", "ramfs",      "nsfs",   "vfat",   "squashfs"};
        std::string info;
        ASSERT_TRUE(mount_table_read(info));
        for (const mount_entry& e : mount_table_parse(info))
            if (kernel_kinds.count(e.type) == 0) all_local = false;
        r = run_to_end({"-f", "-qq", "-o", trace, "-e", "trace=%file,fstatfs", ZEB_BINARY, "-v",
                        "-T", "-c", cfg, "127.0.0.1"},
                       // The leak checker cannot run under ptrace.
                       {"ASAN_OPTIONS=detect_leaks=0"}, 30000, "strace");
    });
    if (!refused.empty()) GTEST_SKIP() << refused;
    ASSERT_EQ(failed, "");
    ASSERT_EQ(r.code, 0) << r.err;
    std::string partitions = partitions_of(r.out);
    std::set<std::string> kept = reported_under(partitions, b);
    ASSERT_GT(kept.size(), 0u) << r.out;
    ASSERT_LT(kept.size(), 60u) << "they all fit: make their names longer";
    EXPECT_EQ(count_of(r.err, "disk_monitor: " + std::to_string(ours.size() - kept.size()) +
                                  " file systems left out, the report is full"),
              1u)
        << r.err;
    std::string calls = read_text_file(trace);
    ASSERT_NE(calls.find("\"" + *kept.begin() + "\""), std::string::npos)
        << "strace did not see the mounts that were measured";
    for (int i = 10; i < 70; ++i) {
        std::string skipped = b + "/skipped/container-overlay-" + std::to_string(i) + "/merged";
        EXPECT_EQ(calls.find("\"" + skipped + "\""), std::string::npos)
            << "skipped, yet touched: " << skipped;
    }
    // Past the last entry of the report the room stays what it is at the
    // end: a mount whose least entry (and its ',') is larger was never
    // looked at.
    size_t room = report_json::k_max_running - (partitions.size() - 1);
    size_t untouchable = 0;
    for (const std::string& dir : ours) {
        if (kept.count(dir) != 0 || disk_least_entry_length(dir) + 1 <= room) continue;
        ++untouchable;
        EXPECT_EQ(calls.find("\"" + dir + "\""), std::string::npos)
            << "left out, yet touched: " << dir;
    }
    EXPECT_GE(untouchable, 10u);
    // With local file systems alone, no process is started: the kernel's own
    // (a tmpfs on /sys) included.
    if (all_local) {
        EXPECT_EQ(count_of(calls, "execve("), 1u) << "df ran with nothing to measure";
    }
}
