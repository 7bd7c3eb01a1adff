// The disk job against real file systems, in mount namespaces of the tests'
// own (tests/support/namespaces.h): nothing of this machine changes, and
// what a test mounts goes away with its thread.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "monitors/disk/disk.h"
#include "monitors/disk/mount_scratch.h"
#include "support/agent_run.h"
#include "support/files.h"
#include "support/logged.h"
#include "support/monitor_config.h"
#include "support/namespaces.h"
#include "support/records.h"
#include "support/run_job.h"
#include "support/strict_json.h"

namespace fs = std::filesystem;

namespace {

struct disk_result {
    bool sent = false;
    std::string partitions;  // the JSON object, without its '@'
    std::string warnings;    // what the run logged at WARN and above
};

// One run of job as the monitor thread makes it.
disk_result run_disk(disk_df& job, const config& cfg) {
    disk_result r;
    child_set set;
    auto msg = new_record();
    r.warnings = logged(LOG_LVL_WARN, [&] { r.sent = run_job(job, cfg, *msg, set); });
    if (r.sent) r.partitions = std::string(msg->pairs[1].value).substr(1);
    return r;
}

disk_result run_disk(const config& cfg) {
    auto job = std::make_unique<disk_df>();
    return run_disk(*job, cfg);
}

// One file system as the report gives it, or as df does in bytes.
struct fs_line {
    std::string key;
    long long total = 0, used = 0, free = 0, percent = 0;
    bool operator==(const fs_line&) const = default;
};

std::string text_of(const fs_line& l) {
    return l.key + " " + std::to_string(l.total) + " " + std::to_string(l.used) + " " +
           std::to_string(l.free) + " " + std::to_string(l.percent) + "\n";
}

std::vector<fs_line> report_lines(const std::string& partitions) {
    std::vector<fs_line> out;
    auto doc = strict_json::parse(partitions, k_agent_json);
    if (!doc) return {{"(not JSON) " + partitions}};
    for (const auto& [key, v] : doc->members) {
        auto num = [&](const char* k) {
            const jnode* n = v.get(k);
            return n != nullptr ? atoll(n->text.c_str()) : -1;
        };
        out.push_back({key, num("total"), num("used"), num("free"), num("percent")});
    }
    return out;
}

std::vector<fs_line> df_lines() {
    std::vector<fs_line> out;
    std::string text = run_shell("LC_ALL=C df -P 2>/dev/null").out;
    std::string_view rest = text;
    while (!rest.empty()) {
        size_t nl = rest.find('\n');
        df_row r;
        if (df_parse_line(rest.substr(0, nl), r))
            out.push_back({std::string(disk_key(r.dir)), r.blocks * 1024, r.used * 1024,
                           r.avail * 1024, r.percent});
        rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
    }
    return out;
}

bool between(long long v, long long a, long long b) {
    return (a <= v && v <= b) || (b <= v && v <= a);
}

// The agent's report beside df's, read before and after it: the same mount
// points in the same order; a file system whose figures df read the same
// both times must have them in the report too, and one being written
// meanwhile must lie between df's two readings. Those whose key starts with
// quiet are the test's own, which nothing writes: they must equal exactly.
// A few tries, since a figure may go back and forth between the readings.
std::string compare_with_df(const std::string& quiet = "") {
    std::string last;
    for (int attempt = 0; attempt < 10; ++attempt) {
        std::vector<fs_line> before = df_lines();
        disk_result ours = run_disk(default_config());
        std::vector<fs_line> after = df_lines();
        std::vector<fs_line> got = report_lines(ours.partitions);
        std::string diff;
        if (before.size() != after.size() || got.size() != before.size()) {
            diff = "not the same file systems";
        } else {
            for (size_t i = 0; i < got.size() && diff.empty(); ++i) {
                const fs_line &b = before[i], &a = after[i], &g = got[i];
                bool exact = b == a || (!quiet.empty() && g.key.rfind(quiet, 0) == 0);
                bool ok = g.key == b.key && a.key == b.key &&
                          (exact ? g == b
                                 : between(g.total, b.total, a.total) &&
                                       between(g.used, b.used, a.used) &&
                                       between(g.free, b.free, a.free) &&
                                       between(g.percent, b.percent, a.percent));
                if (!ok) diff = "differs at " + g.key;
            }
        }
        if (diff.empty()) return "";
        last = diff + "\ndf before:\n";
        for (const auto& l : before) last += text_of(l);
        last += "ours:\n";
        for (const auto& l : got) last += text_of(l);
        usleep(50000);
    }
    return last;
}

}  // namespace

// This machine's df -P and the report measured in the agent agree line for
// line; figures that move between the readings are held to df's two.
TEST(disk_job, equals_df_here) {
    EXPECT_EQ(compare_with_df(), "");
}

// A private mount namespace with every case that df treats specially. The
// test's own file systems are quiescent, so their figures must equal df's
// exactly.
TEST(disk_job, equals_df_in_a_private_namespace) {
    mount_base base;
    ASSERT_FALSE(base.path.empty());
    std::string failed;
    std::string refused = in_namespaces(CLONE_NEWNS, [&] {
        const std::string& b = base.path;
        std::string script =
            "cd '" + b + "'; mount -t tmpfs -o size=64m base .; cd '" + b + "'\n" +
            R"(mkdir -p a l/o/n/g s sub twice over "with space" "tab	x" empty zero ov/l ov/u ov/w ov/m hid/q long/path/bind
mount -t tmpfs -o size=1m t1 l/o/n/g
mount --bind l/o/n/g s                    # the same file system at a shorter path
mkdir l/o/n/g/d; mount --bind l/o/n/g/d long/path/bind   # a subdirectory
mount -t tmpfs -o size=2m t2 twice; mount -t tmpfs -o size=3m t3 twice   # one over the other
mount -t tmpfs -o size=4m t4 a; mount --bind a sub           # one tmpfs at two places
mount -t tmpfs -o size=5m "t 5" "with space"
mount -t tmpfs -o size=6m t6 "tab	x"
mount -t tmpfs -o size=7m t7 empty
mount -t ramfs zero zero
mount -t tmpfs -o size=8m t8 ov
mkdir ov/l ov/u ov/w ov/m; echo data > ov/l/f
mount -t overlay over -o "lowerdir=$PWD/ov/l,upperdir=$PWD/ov/u,workdir=$PWD/ov/w" ov/m
mount -t tmpfs -o size=9m t9 hid/q; mount -t tmpfs -o size=10m t10 hid
dd if=/dev/zero of=a/file bs=1k count=300 status=none
)";
        failed = sh(script);
        if (failed.empty()) failed = compare_with_df(b);
    });
    if (!refused.empty()) GTEST_SKIP() << refused;
    EXPECT_EQ(failed, "");
}

// Two mount points alike up to a space are two entries, and "mounts" names
// each by its whole name.
TEST(disk_job, mount_points_with_a_space_keep_their_whole_name) {
    mount_base base;
    ASSERT_FALSE(base.path.empty());
    std::string failed;
    disk_result all, one;
    std::string refused = in_namespaces(CLONE_NEWNS, [&] {
        const std::string& b = base.path;
        failed =
            sh("cd '" + b +
               "' && mkdir 'same a' 'same b' && "
               "mount -t tmpfs -o size=1m ta 'same a' && mount -t tmpfs -o size=2m tb 'same b'");
        all = run_disk(default_config());
        config cfg = default_config();
        add_disk_mount(cfg, b + "/same b");
        one = run_disk(cfg);
    });
    if (!refused.empty()) GTEST_SKIP() << refused;
    ASSERT_EQ(failed, "");
    const std::string& b = base.path;
    EXPECT_NE(all.partitions.find("\"" + b + "/same a\":{\"total\":1048576,"), std::string::npos)
        << all.partitions;
    EXPECT_NE(all.partitions.find("\"" + b + "/same b\":{\"total\":2097152,"), std::string::npos)
        << all.partitions;
    EXPECT_EQ(
        one.partitions,
        "{\"" + b + "/same b\":{\"total\":2097152,\"used\":0,\"free\":2097152,\"percent\":0}}");
}

// Sixty container-like mounts: the report keeps the first that fit, says
// how many are left out once (and again when the number changes), and
// "skip_mounts" keeps them out entirely.
TEST(disk_job, a_full_report_says_so_and_skip_mounts_empties_it) {
    mount_base base;
    ASSERT_FALSE(base.path.empty());
    std::string failed;
    disk_result r1, r2, r3, skipped;
    size_t ours_total = 60;
    std::string refused = in_namespaces(CLONE_NEWNS, [&] {
        const std::string& b = base.path;
        failed = sh("cd '" + b + "' && mount -t tmpfs -o size=1m base . && cd '" + b +
                    "' && for i in $(seq 10 69); do d=container-overlay-$i/merged; mkdir -p $d; "
                    "mount -t tmpfs -o size=64k t$i $d; done");
        if (!failed.empty()) return;
        auto job = std::make_unique<disk_df>();
        config cfg = default_config();
        r1 = run_disk(*job, cfg);
        r2 = run_disk(*job, cfg);
        // One more that cannot fit either: the number changes, so it is told again.
        failed = sh("cd '" + b +
                    "' && mkdir -p container-overlay-70/merged && "
                    "mount -t tmpfs -o size=64k t70 container-overlay-70/merged");
        r3 = run_disk(*job, cfg);
        snprintf(cfg.disk_skip_mounts[0], 256, "%s/*", b.c_str());
        cfg.disk_skip_mount_count = 1;
        skipped = run_disk(*job, cfg);
    });
    if (!refused.empty()) GTEST_SKIP() << refused;
    ASSERT_EQ(failed, "");
    const std::string& b = base.path;
    auto ours_in = [&](const disk_result& r) {
        size_t n = 0;
        for (const auto& l : report_lines(r.partitions))
            if (l.key.rfind(b + "/", 0) == 0) ++n;
        return n;
    };
    ASSERT_TRUE(r1.sent);
    size_t kept = ours_in(r1);
    ASSERT_GT(kept, 0u);
    ASSERT_LT(kept, ours_total) << "the test's mounts all fit: make their names longer";
    // The base itself and the host's file systems come first in the table.
    std::string want = "disk_monitor: " + std::to_string(ours_total - kept) +
                       " file systems left out, the report is full";
    EXPECT_EQ(count_of(r1.warnings, want), 1u) << r1.warnings;
    EXPECT_EQ(r2.warnings, "") << "told again with nothing changed";
    EXPECT_EQ(ours_in(r2), kept);
    std::string want3 = "disk_monitor: " + std::to_string(ours_total + 1 - kept) +
                        " file systems left out, the report is full";
    EXPECT_EQ(count_of(r3.warnings, want3), 1u) << r3.warnings;
    EXPECT_LE(r1.partitions.size(), 4094u);
    ASSERT_TRUE(skipped.sent);
    EXPECT_EQ(ours_in(skipped), 0u) << skipped.partitions;
    EXPECT_NE(skipped.partitions.find("\"" + b + "\":"), std::string::npos)
        << "the base is no match of base/*";
    EXPECT_EQ(skipped.warnings, "");
}

// A mount that goes away while the job runs must never report the figures
// of the file system beneath it: the flipping tmpfs is 1 MiB, the base it
// sits on 8 MiB.
TEST(disk_job, a_mount_that_comes_and_goes_never_shows_its_parent_s_figures) {
    mount_base base;
    ASSERT_FALSE(base.path.empty());
    std::string failed;
    int runs = 0, seen = 0;
    std::vector<std::string> wrong;
    std::string refused = in_namespaces(CLONE_NEWNS, [&] {
        const std::string& b = base.path;
        failed = sh("cd '" + b + "' && mount -t tmpfs -o size=8m base . && mkdir '" + b + "/flip'");
        if (!failed.empty()) return;
        std::string flip = b + "/flip";
        std::atomic<bool> done{false}, started{false};
        std::thread flipper([&] {
            // Bounded by count and by time. Each mount stays for a varying
            // moment, so that some runs find it whole and others lose it
            // between the table and the measure, on an idle machine and on a
            // loaded one alike.
            double until = mono_now() + 20;
            for (int i = 0; i < 200000 && !done && mono_now() < until; ++i) {
                mount("flip", flip.c_str(), "tmpfs", 0, "size=1m");
                started = true;
                if (i % 4 != 0) usleep(static_cast<useconds_t>(50 * (i % 16)));
                umount2(flip.c_str(), MNT_DETACH);
            }
        });
        for (int i = 0; i < 500 && !started; ++i) usleep(10000);
        std::string key = "\"" + flip + "\":{\"total\":";
        double until = mono_now() + 10;
        for (; runs < 3000 && (seen < 40 || runs < 60) && mono_now() < until; ++runs) {
            disk_result r = run_disk(default_config());
            size_t at = r.partitions.find(key);
            if (at == std::string::npos) continue;
            ++seen;
            long long total = atoll(r.partitions.c_str() + at + key.size());
            if (total != 1048576) wrong.push_back(r.partitions.substr(at, 120));
        }
        done = true;
        flipper.join();
    });
    if (!refused.empty()) GTEST_SKIP() << refused;
    ASSERT_EQ(failed, "");
    EXPECT_EQ(wrong, std::vector<std::string>{}) << seen << " of " << runs << " runs had it";
    if (seen == 0) GTEST_SKIP() << "the flipping mount was never caught in " << runs << " runs";
}

// A tmpfs mounted below a FUSE mount whose server has stopped: its path
// runs through the stopped server, so the agent must never look it up; df
// measures it (and dies at its deadline) while the other file systems are
// reported at once.
TEST(disk_job, a_mount_below_a_stopped_fuse_server_goes_to_df) {
    if (run_shell("command -v bindfs").code != 0) GTEST_SKIP() << "bindfs is not installed";
    mount_base base;
    ASSERT_FALSE(base.path.empty());
    std::string failed;
    disk_result r;
    double took = 0;
    bool fired = false;
    std::string refused = in_namespaces(CLONE_NEWNS, [&] {
        const std::string& b = base.path;
        std::unique_ptr<fuse_server> server;
        failed = mount_below_stopped_fuse(b, server);
        if (!failed.empty()) return;
        watchdog dog(*server, 15);
        config cfg = default_config();
        cfg.disk_timeout = 1;
        double t0 = mono_now();
        r = run_disk(cfg);
        took = mono_now() - t0;
        fired = dog.fired();
    });
    if (!refused.empty()) GTEST_SKIP() << refused;
    if (failed.rfind("SKIP ", 0) == 0) GTEST_SKIP() << failed.substr(5);
    ASSERT_EQ(failed, "");
    EXPECT_FALSE(fired) << "the job hung on the stopped server";
    EXPECT_LT(took, 3.0);
    EXPECT_NE(r.warnings.find("df timed out after 1 s"), std::string::npos) << r.warnings;
    const std::string& b = base.path;
    EXPECT_NE(r.partitions.find("\"" + b + "\":{\"total\":4194304,"), std::string::npos)
        << r.partitions;
    EXPECT_EQ(r.partitions.find(b + "/fuse"), std::string::npos) << r.partitions;
}
