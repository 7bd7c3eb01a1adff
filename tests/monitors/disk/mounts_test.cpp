#include "monitors/disk/mounts.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "support/agent_run.h"
#include "support/files.h"
#include "support/in_child.h"

namespace {

// The table's own devices, as where no mount point can be reached.
std::vector<mount_entry> select_by_table(const std::vector<mount_entry>& table) {
    std::vector<uint64_t> dev;
    for (const auto& e : table) dev.push_back(mounts_dev(e.major, e.minor));
    return mounts_select(table, dev);
}

std::vector<std::string> dirs_of(const std::vector<mount_entry>& v) {
    std::vector<std::string> out;
    for (const auto& e : v) out.push_back(e.dir);
    return out;
}

struct statvfs fs_figures(unsigned long frsize, fsblkcnt_t blocks, fsblkcnt_t bfree,
                          fsblkcnt_t bavail) {
    struct statvfs s = {};
    s.f_bsize = 4096;
    s.f_frsize = frsize;
    s.f_blocks = blocks;
    s.f_bfree = bfree;
    s.f_bavail = bavail;
    return s;
}

// Our text beside df's, taken before and after it: figures of a busy file
// system move between two reads, so a few tries are allowed, each needing
// every line to equal one of df's two texts.
std::string compare_with_df() {
    std::string last;
    for (int attempt = 0; attempt < 8; ++attempt) {
        std::string before = run_shell("LC_ALL=C df -P 2>/dev/null").out;
        mounts_result ours = mounts_df_text(nullptr, nullptr, 10, nullptr);
        std::string after = run_shell("LC_ALL=C df -P 2>/dev/null").out;
        if (!ours.ok) return "mountinfo not read";
        if (ours.text == before || ours.text == after) return "";
        last = "df:\n" + before + "ours:\n" + ours.text;
        usleep(20000);
    }
    return last;
}

}  // namespace

TEST(mounts_parse, reads_fields_escapes_and_optional_fields) {
    auto table = mounts_parse(fixture_text("mounts/mountinfo_odd.txt"));
    ASSERT_EQ(table.size(), 8u);
    EXPECT_EQ(table[0].id, 21);
    EXPECT_EQ(table[0].parent, 1);
    EXPECT_EQ(table[0].major, 254u);
    EXPECT_EQ(table[0].minor, 1u);
    EXPECT_EQ(table[0].root, "/");
    EXPECT_EQ(table[0].type, "ext4");
    EXPECT_EQ(table[0].source, "/dev/sda1");
    EXPECT_EQ(table[2].dir, "/media/My Disk");
    EXPECT_EQ(table[2].type, "vfat");
    EXPECT_EQ(table[3].dir, "/mnt/tab\tand\\slash");
    EXPECT_EQ(table[3].source, "tmp fs");
    EXPECT_EQ(table[5].source, "srv:/export");
    EXPECT_EQ(table[7].type, "fuse.sshfs");
}

TEST(mounts_parse, unescape_takes_three_octal_digits_only) {
    EXPECT_EQ(mounts_unescape("a\\040b"), "a b");
    EXPECT_EQ(mounts_unescape("\\134\\011\\012"), "\\\t\n");
    EXPECT_EQ(mounts_unescape("a\\04"), "a\\04");
    EXPECT_EQ(mounts_unescape("a\\089"), "a\\089");
    EXPECT_EQ(mounts_unescape("\\"), "\\");
}

TEST(mounts_select, keeps_df_s_lines_of_a_real_namespace) {
    // Taken in a private namespace: binds, a hidden mount, a tmpfs over
    // itself, two tmpfs on /dev/shm. df -P listed /, the model_tools tmpfs,
    // /dev, /dev/shm once, p, short, xx and priv/in.
    auto table = mounts_parse(fixture_text("mounts/mountinfo_binds.txt"));
    ASSERT_EQ(table.size(), 17u);
    std::vector<uint64_t> dev;
    for (const auto& e : table) dev.push_back(mounts_dev(e.major, e.minor));
    dev[5] = mounts_dev(0, 28);  // a stat of /dev/shm reaches the upper tmpfs
    auto kept = mounts_select(table, dev);
    EXPECT_EQ(dirs_of(kept), (std::vector<std::string>{
                                 "/", "/mnt/sandboxing/model_tools_env/v1/python", "/dev",
                                 "/dev/shm", "/tmp/dfexp/p/q", "/tmp/dfexp/p", "/tmp/dfexp/short",
                                 "/tmp/dfexp/xx", "/tmp/dfexp/priv/in"}));
    // The upper /dev/shm took the lower one's place.
    EXPECT_EQ(kept[3].minor, 28u);
    // p/q stays its device's line although p hides it (df then finds nothing
    // there and prints nothing): the longer path of its bind never wins.
    EXPECT_TRUE(mounts_hidden(table, 5));   // the lower /dev/shm
    EXPECT_FALSE(mounts_hidden(table, 6));  // the upper one
    EXPECT_TRUE(mounts_hidden(table, 9));   // p/q under p
    EXPECT_FALSE(mounts_hidden(table, 10));
    EXPECT_FALSE(mounts_hidden(table, 0));
}

TEST(mounts_select, replacement_rules) {
    auto e = [](int id, unsigned minor, const char* root, const char* dir) {
        mount_entry m;
        m.id = id;
        m.parent = 1;
        m.minor = minor;
        m.root = root;
        m.dir = dir;
        m.type = "tmpfs";
        m.source = "t";
        return m;
    };
    struct {
        const char* what;
        std::vector<mount_entry> table;
        std::vector<std::string> want;
    } cases[] = {
        {"a later shorter mount point takes the first one's place",
         {e(2, 1, "/", "/long/dir"), e(3, 2, "/", "/mid"), e(4, 1, "/", "/s")},
         {"/s", "/mid"}},
        {"a later longer one does not", {e(2, 1, "/", "/s"), e(3, 1, "/", "/long/dir")}, {"/s"}},
        {"the same mount point: the one on top takes the place",
         {e(2, 1, "/", "/x"), e(3, 2, "/", "/y"), e(4, 1, "/", "/x")},
         {"/x", "/y"}},
        {"equal length: the first stays", {e(2, 1, "/", "/aa"), e(3, 1, "/", "/bb")}, {"/aa"}},
        {"a subdirectory bind never wins",
         {e(2, 1, "/", "/long/x"), e(3, 1, "/sub", "/s")},
         {"/long/x"}},
        {"a shorter root with a shorter mount point wins",
         {e(2, 1, "/sub", "/lng/dir"), e(3, 1, "/", "/s")},
         {"/s"}},
        {"a shorter root alone does not",
         {e(2, 1, "/sub", "/s2"), e(3, 1, "/", "/long/zz")},
         {"/s2"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(dirs_of(select_by_table(c.table)), c.want);
    }
}

TEST(mounts_select, dummy_types_go_and_local_types_are_known) {
    auto kept = select_by_table(mounts_parse(fixture_text("mounts/mountinfo_odd.txt")));
    EXPECT_EQ(dirs_of(kept),
              (std::vector<std::string>{"/", "/media/My Disk", "/mnt/tab\tand\\slash", "/net/srv",
                                        "/mnt/sshfs"}));
    for (const char* t : {"ext4", "xfs", "btrfs", "tmpfs", "overlay", "vfat", "cgroup2"})
        EXPECT_TRUE(mounts_is_local(t)) << t;
    for (const char* t : {"nfs", "nfs4", "cifs", "smb3", "ceph", "9p", "fuse", "fuseblk",
                          "fuse.sshfs", "glusterfs", "virtiofs", "brand-new-fs", ""})
        EXPECT_FALSE(mounts_is_local(t)) << t;
}

TEST(mounts_row, figures_as_df_gives_them) {
    mount_entry e;
    e.source = "/dev/sda1";
    e.dir = "/";
    struct {
        const char* what;
        struct statvfs s;
        const char *blocks, *used, *avail, *capacity;
    } cases[] = {
        {"4 KB blocks, reserved space", fs_figures(4096, 1000, 600, 550), "4000", "1600", "2200",
         "43%"},
        {"capacity rounds up", fs_figures(4096, 1000, 999, 999), "4000", "4", "3996", "1%"},
        {"full", fs_figures(4096, 10, 0, 0), "40", "40", "0", "100%"},
        {"nothing used or available", fs_figures(4096, 10, 10, 0), "40", "0", "0", "-"},
        {"512-byte blocks round up", fs_figures(512, 3, 2, 1), "2", "1", "1", "50%"},
        {"2 MB pages", fs_figures(2097152, 2, 2, 2), "4096", "0", "4096", "0%"},
        {"no frsize: bsize", fs_figures(0, 10, 10, 10), "40", "0", "40", "0%"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        df_row r = mounts_row(e, c.s);
        EXPECT_EQ(r.blocks, c.blocks);
        EXPECT_EQ(r.used, c.used);
        EXPECT_EQ(r.avail, c.avail);
        EXPECT_EQ(r.capacity, c.capacity);
    }
}

TEST(mounts_format, pads_like_df) {
    // Taken from df -P on this kind of machine: the first column at least 14
    // wide, the figures right-aligned, the mount point not padded.
    std::vector<df_row> rows = {
        {"t1", "1024", "0", "1024", "0%", "/tmp/dfexp/s"},
        {"/dev/vda", "264212084", "17377764", "82959424", "18%", "/"},
    };
    EXPECT_EQ(mounts_format(rows),
              "Filesystem     1024-blocks     Used Available Capacity Mounted on\n"
              "t1                    1024        0      1024       0% /tmp/dfexp/s\n"
              "/dev/vda         264212084 17377764  82959424      18% /\n");
    EXPECT_EQ(mounts_format({}),
              "Filesystem     1024-blocks  Used Available Capacity Mounted on\n");
    EXPECT_EQ(mounts_shown("a\tb\nc\x7f"
                           "d e"),
              "a?b?c?d e");
}

TEST(mounts_parse_df_line, reads_a_line_from_its_end) {
    df_row r;
    ASSERT_TRUE(mounts_parse_df_line("srv:/export   1024  10 1014   1% /net/srv", "/net/srv", r));
    EXPECT_EQ(r.source, "srv:/export");
    EXPECT_EQ(r.blocks, "1024");
    EXPECT_EQ(r.used, "10");
    EXPECT_EQ(r.avail, "1014");
    EXPECT_EQ(r.capacity, "1%");
    ASSERT_TRUE(mounts_parse_df_line("a b c 4 0 4 - /m n", "/m n", r));
    EXPECT_EQ(r.source, "a b c");
    EXPECT_EQ(r.capacity, "-");
    EXPECT_FALSE(mounts_parse_df_line("x 1 0 1 0% /other", "/m", r));
    EXPECT_FALSE(mounts_parse_df_line("x 1 0 1 0%/m", "/m", r));
    EXPECT_FALSE(mounts_parse_df_line("1 0 1 0% /m", "/m", r));
    EXPECT_FALSE(mounts_parse_df_line("x 1 zero 1 0% /m", "/m", r));
    EXPECT_FALSE(mounts_parse_df_line("x 1 0 1 0 /m", "/m", r));
    EXPECT_FALSE(mounts_parse_df_line("/m", "/m", r));
}

// This machine's df -P and the text measured in the agent agree line for line.
TEST(mounts_df_text, equals_df_here) {
    std::string diff = compare_with_df();
    EXPECT_EQ(diff, "");
}

// A private mount namespace with every case that df treats specially; df
// and the agent must give the same lines.
TEST(mounts_df_text, equals_df_in_a_private_namespace) {
    char base[] = "/tmp/zeb-mounts-XXXXXX";
    ASSERT_NE(mkdtemp(base), nullptr);
    std::string got = in_child([&]() -> std::string {
        if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr))
            return "SKIP no private mount namespace";
        std::string b = base;
        std::string script =
            "set -e; cd '" + b + "'; mount -t tmpfs -o size=64m base .; cd '" + b + "'\n" +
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
        if (system(script.c_str()) != 0) return "SKIP mounts refused here";
        return compare_with_df();
    });
    // The tmpfs that held everything went with the namespace.
    rmdir(base);
    EXPECT_CHILD_OK(got);
}

// A FUSE file system whose server never answers stands for a dead network
// server: nothing in the agent may touch it, and the df that measures it is
// killed at its deadline while the local lines still come.
TEST(mounts_df_text, a_dead_server_costs_only_the_df_deadline) {
    char base[] = "/tmp/zeb-mounts-XXXXXX";
    ASSERT_NE(mkdtemp(base), nullptr);
    std::string got = in_child([&]() -> std::string {
        if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr))
            return "SKIP no private mount namespace";
        std::string b = base;
        if (mount("base", base, "tmpfs", 0, "size=1m") != 0) return "SKIP no tmpfs";
        std::string dead = b + "/dead";
        std::string bin = b + "/bin";
        mkdir(dead.c_str(), 0755);
        mkdir(bin.c_str(), 0755);
        int fuse = open("/dev/fuse", O_RDWR | O_CLOEXEC);
        if (fuse < 0) return "SKIP no /dev/fuse";
        std::string opts = "fd=" + std::to_string(fuse) + ",rootmode=40000,user_id=0,group_id=0";
        if (mount("deadserver", dead.c_str(), "fuse", MS_NOSUID | MS_NODEV, opts.c_str()) != 0)
            return "SKIP FUSE mount refused";
        std::string out;
        auto t0 = std::chrono::steady_clock::now();
        mounts_result r = mounts_df_text(nullptr, nullptr, 1, nullptr);
        double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        if (!r.ok || !r.df_started || !r.df_timed_out) out += "df was not started and killed\n";
        if (took > 2.5) out += "took " + std::to_string(took) + " s\n";
        if (r.text.find(" " + b + "\n") == std::string::npos) out += "local line missing\n";
        if (r.text.find("deadserver") != std::string::npos) out += "a dead line came\n";

        // A df that answers (first in PATH): its line comes in the table's order.
        std::string fake = bin + "/df";
        FILE* f = fopen(fake.c_str(), "w");
        if (f == nullptr) return "cannot write " + fake;
        fprintf(f,
                "#!/bin/sh\necho 'Filesystem 1024-blocks Used Available Capacity Mounted on'\n"
                "echo \"dead server  100 10 90 10%% $4\"\n");
        fclose(f);
        chmod(fake.c_str(), 0755);
        setenv("PATH", (bin + ":" + getenv("PATH")).c_str(), 1);
        r = mounts_df_text(nullptr, nullptr, 5, nullptr);
        size_t local = r.text.find(" " + b + "\n");
        size_t remote = r.text.find("dead server");
        if (remote == std::string::npos || local == std::string::npos || remote < local)
            out += "remote line missing or out of order:\n" + r.text;
        else if (r.text.find(" 100 ", remote) == std::string::npos ||
                 r.text.find(" 10% " + dead + "\n", remote) == std::string::npos)
            out += "remote figures lost:\n" + r.text;
        close(fuse);
        return out;
    });
    rmdir(base);
    EXPECT_CHILD_OK(got);
}
