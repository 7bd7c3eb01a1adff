#include "monitors/disk/mount_table.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/files.h"

namespace {

std::vector<std::string> dirs_of(const std::vector<mount_entry>& table,
                                 const std::vector<size_t>& kept) {
    std::vector<std::string> out;
    for (size_t i : kept) out.push_back(table[i].dir);
    return out;
}

mount_entry entry(int id, int parent, unsigned minor, const char* root, const char* dir,
                  const char* type = "tmpfs") {
    mount_entry m;
    m.id = id;
    m.parent = parent;
    m.minor = minor;
    m.root = root;
    m.dir = dir;
    m.type = type;
    m.source = "t";
    return m;
}

mount_entry btrfs(int id, const char* root, const char* dir, int subvolid) {
    mount_entry m = entry(id, 1, 31, root, dir, "btrfs");
    m.major = 0;
    m.options = "rw,ssd,space_cache=v2,subvolid=" + std::to_string(subvolid) + ",subvol=" + root;
    return m;
}

}  // namespace

TEST(mount_table_parse, reads_fields_escapes_and_optional_fields) {
    auto table = mount_table_parse(fixture_text("mounts/mountinfo_odd.txt"));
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
    EXPECT_EQ(table[0].options, "rw");
    EXPECT_EQ(table[2].options, "rw,fmask=0022");
}

TEST(mount_table_parse, numbers_and_escapes_are_strict) {
    EXPECT_EQ(mount_unescape("a\\040b"), "a b");
    EXPECT_EQ(mount_unescape("\\134\\011\\012"), "\\\t\n");
    EXPECT_EQ(mount_unescape("a\\04"), "a\\04");
    EXPECT_EQ(mount_unescape("a\\089"), "a\\089");
    EXPECT_EQ(mount_unescape("\\"), "\\");
    mount_entry e;
    for (const char* bad : {
             "-1 1 0:1 / /x rw - tmpfs t rw",
             "1 +1 0:1 / /x rw - tmpfs t rw",
             "1 1 0:4294967296 / /x rw - tmpfs t rw",
             "1 1 0x1:1 / /x rw - tmpfs t rw",
             "1 1 0:1 / /x rw - tmpfs",
             "1 1 0:1 / /x rw tmpfs t rw",
             "99999999999 1 0:1 / /x rw - tmpfs t rw",
         })
        EXPECT_FALSE(mount_parse_line(bad, e)) << bad;
    ASSERT_TRUE(mount_parse_line("1 1 4294967295:0 / /x rw a:1 b:2 - tmpfs t rw", e));
    EXPECT_EQ(e.major, 4294967295u);
    EXPECT_EQ(e.type, "tmpfs");
}

TEST(mount_table_select, keeps_df_s_lines_of_a_real_namespace) {
    // Taken in a private namespace: binds, a hidden mount, a tmpfs over
    // itself, two tmpfs on /dev/shm. df -P listed /, the model_tools tmpfs,
    // /dev, /dev/shm once, p, short, xx and priv/in.
    auto table = mount_table_parse(fixture_text("mounts/mountinfo_binds.txt"));
    ASSERT_EQ(table.size(), 17u);
    std::vector<size_t> kept = mount_table_select(table);
    EXPECT_EQ(
        dirs_of(table, kept),
        (std::vector<std::string>{"/", "/mnt/sandboxing/model_tools_env/v1/python", "/dev",
                                  "/dev/shm", "/tmp/dfexp/p/q", "/tmp/dfexp/p", "/tmp/dfexp/short",
                                  "/tmp/dfexp/xx", "/tmp/dfexp/priv/in"}));
    // The upper /dev/shm took the lower one's place.
    EXPECT_EQ(table[kept[3]].minor, 28u);
    // p/q stays its device's line although p hides it: the longer path of
    // its bind never wins. The table says it cannot be reached.
    mount_index index(table);
    EXPECT_EQ(index.reach(5), mount_reach::hidden);  // the lower /dev/shm
    EXPECT_EQ(index.reach(6), mount_reach::local);   // the upper one
    EXPECT_EQ(index.reach(9), mount_reach::hidden);  // p/q under p
    EXPECT_EQ(index.reach(11), mount_reach::local);
    EXPECT_EQ(index.reach(0), mount_reach::local);
}

TEST(mount_table_select, replacement_rules) {
    struct {
        const char* what;
        std::vector<mount_entry> table;
        std::vector<std::string> want;
    } cases[] = {
        {"a later shorter mount point takes the first one's place",
         {entry(2, 1, 1, "/", "/long/dir"), entry(3, 1, 2, "/", "/mid"), entry(4, 1, 1, "/", "/s")},
         {"/s", "/mid"}},
        {"a later longer one does not",
         {entry(2, 1, 1, "/", "/s"), entry(3, 1, 1, "/", "/long/dir")},
         {"/s"}},
        {"the same mount point: the one on top takes the place",
         {entry(2, 1, 1, "/", "/x"), entry(3, 1, 2, "/", "/y"), entry(4, 1, 1, "/", "/x")},
         {"/x", "/y"}},
        {"another file system over the same mount point takes it too",
         {entry(2, 1, 1, "/", "/x"), entry(3, 1, 2, "/", "/y"), entry(4, 2, 3, "/", "/x")},
         {"/x", "/y"}},
        {"equal length: the first stays",
         {entry(2, 1, 1, "/", "/aa"), entry(3, 1, 1, "/", "/bb")},
         {"/aa"}},
        {"a subdirectory bind never wins",
         {entry(2, 1, 1, "/", "/long/x"), entry(3, 1, 1, "/sub", "/s")},
         {"/long/x"}},
        {"a shorter root with a shorter mount point wins",
         {entry(2, 1, 1, "/sub", "/lng/dir"), entry(3, 1, 1, "/", "/s")},
         {"/s"}},
        {"a shorter root alone does not",
         {entry(2, 1, 1, "/sub", "/s2"), entry(3, 1, 1, "/", "/long/zz")},
         {"/s2"}},
        {"btrfs subvolumes are file systems of their own; a bind inside one is not",
         {btrfs(2, "/@", "/", 256), btrfs(3, "/@home", "/home", 257),
          btrfs(4, "/@home/u/x", "/x", 257), btrfs(5, "/@var", "/var", 258)},
         {"/", "/home", "/var"}},
        {"pseudo types go before anything",
         {entry(2, 1, 1, "/", "/proc", "proc"), entry(3, 1, 1, "/", "/p", "cgroup2"),
          entry(4, 1, 1, "/", "/long/t")},
         {"/long/t"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(dirs_of(c.table, mount_table_select(c.table)), c.want);
    }
}

TEST(mount_table_select, pseudo_and_local_types) {
    auto table = mount_table_parse(fixture_text("mounts/mountinfo_odd.txt"));
    EXPECT_EQ(dirs_of(table, mount_table_select(table)),
              (std::vector<std::string>{"/", "/media/My Disk", "/mnt/tab\tand\\slash", "/net/srv",
                                        "/mnt/sshfs"}));
    for (const char* t :
         {"ext4", "xfs", "btrfs", "tmpfs", "overlay", "vfat", "hugetlbfs", "sysfs", "proc"})
        EXPECT_TRUE(mount_type_is_local(t)) << t;
    for (const char* t : {"nfs", "nfs4", "cifs", "smb3", "ceph", "9p", "fuse", "fuseblk",
                          "fuse.sshfs", "glusterfs", "virtiofs", "autofs", "brand-new-fs", ""})
        EXPECT_FALSE(mount_type_is_local(t)) << t;
    for (const char* t : {"proc", "sysfs", "cgroup", "cgroup2", "autofs", "bpf", "tracefs"})
        EXPECT_TRUE(mount_type_is_pseudo(t)) << t;
}

// What a path runs through decides: a local file system below or behind a
// network or FUSE mount must never be touched by the agent.
TEST(mount_index, reach_follows_the_parent_chain_and_the_mounts_above) {
    struct {
        const char* what;
        std::vector<mount_entry> table;
        size_t i;
        mount_reach want;
    } cases[] = {
        {"local all the way",
         {entry(1, 0, 1, "/", "/", "ext4"), entry(2, 1, 2, "/", "/a"), entry(3, 2, 3, "/", "/a/b")},
         2,
         mount_reach::local},
        {"a tmpfs below a FUSE mount",
         {entry(1, 0, 1, "/", "/", "ext4"), entry(2, 1, 2, "/", "/f", "fuse.bindfs"),
          entry(3, 2, 3, "/", "/f/t")},
         2,
         mount_reach::remote},
        {"two levels below NFS",
         {entry(1, 0, 1, "/", "/", "ext4"), entry(2, 1, 2, "/", "/n", "nfs4"),
          entry(3, 2, 3, "/", "/n/a"), entry(4, 3, 4, "/", "/n/a/b")},
         3,
         mount_reach::remote},
        {"below an automount point",
         {entry(1, 0, 1, "/", "/", "ext4"), entry(2, 1, 2, "/", "/net", "autofs"),
          entry(3, 2, 3, "/", "/net/x", "ext4")},
         2,
         mount_reach::remote},
        {"a tmpfs on the kernel's own sysfs",
         {entry(1, 0, 1, "/", "/", "ext4"), entry(2, 1, 2, "/", "/sys", "sysfs"),
          entry(3, 2, 3, "/", "/sys/fs/cgroup")},
         2,
         mount_reach::local},
        {"a FUSE mount itself",
         {entry(1, 0, 1, "/", "/", "ext4"), entry(2, 1, 2, "/", "/f", "fuse")},
         1,
         mount_reach::remote},
        {"the root itself remote: all below it too",
         {entry(1, 0, 1, "/", "/", "virtiofs"), entry(2, 1, 2, "/", "/t")},
         1,
         mount_reach::remote},
        {"a FUSE mount later over an ancestor directory",
         {entry(1, 0, 1, "/", "/", "ext4"), entry(2, 1, 2, "/", "/a/t"),
          entry(3, 1, 3, "/", "/a", "fuse")},
         1,
         mount_reach::hidden},
        {"a later mount on top of it",
         {entry(1, 0, 1, "/", "/", "ext4"), entry(2, 1, 2, "/", "/x"), entry(3, 2, 3, "/", "/x")},
         1,
         mount_reach::hidden},
        {"the one on top",
         {entry(1, 0, 1, "/", "/", "ext4"), entry(2, 1, 2, "/", "/x"), entry(3, 2, 3, "/", "/x")},
         2,
         mount_reach::local},
        {"a later sibling with a longer name is no ancestor",
         {entry(1, 0, 1, "/", "/", "ext4"), entry(2, 1, 2, "/", "/a"),
          entry(3, 1, 3, "/", "/ab", "nfs")},
         1,
         mount_reach::local},
        {"the root listed after its children (as in a container)",
         {entry(26, 32, 1, "/", "/dev"), entry(32, 2, 2, "/", "/", "ext4")},
         0,
         mount_reach::local},
        {"a cycle in the parent chain ends the walk",
         {entry(1, 2, 1, "/", "/", "ext4"), entry(2, 1, 2, "/", "/x")},
         1,
         mount_reach::local},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        mount_index index(c.table);
        EXPECT_EQ(index.reach(c.i), c.want);
    }
}
