// Disk figures measured in the agent: the mount table of /proc/self/mountinfo,
// the same selection of file systems that "df -P" makes (no pseudo file
// systems, none with zero blocks, one line per device), statvfs for the
// figures, and the result written out as df -P's text, so that one parser
// turns either into the report. File systems that are not known to be
// local (network, FUSE, unknown types) are never touched here: a dead
// server would block statvfs for ever. Their mount points are handed to
// "df -P" instead, through a child with a deadline.
//
// The pure functions may be called from any thread and allocate only their
// results. mounts_df_text reads the system's files, blocks while its df
// child runs, and is meant for the monitor thread.
#pragma once

#include <sys/statvfs.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/stop_event.h"

// One line of /proc/self/mountinfo, its escapes (\040 and the like) undone.
struct mount_entry {
    int id = 0;
    int parent = 0;
    unsigned major = 0;
    unsigned minor = 0;
    std::string root;    // the directory of the file system mounted here
    std::string dir;     // the mount point
    std::string type;    // "ext4", "nfs4", "fuse.sshfs"
    std::string source;  // "/dev/sda1", "server:/export", "tmpfs"
};

// One line of df -P: each figure as df prints it.
struct df_row {
    std::string source;
    std::string blocks;  // 1024-byte blocks
    std::string used;
    std::string avail;
    std::string capacity;  // "45%", or "-" when used + available is 0
    std::string dir;
};

// Parses one line (without its '\n'); false when it is not a mountinfo
// line.
bool mounts_parse_line(std::string_view line, mount_entry& out);

// Turns every backslash followed by three octal digits into that byte.
std::string mounts_unescape(std::string_view text);

// Every mountinfo line of text, in order; lines that do not parse are
// skipped.
std::vector<mount_entry> mounts_parse(std::string_view text);

// Types that df never lists (and never stats: autofs would mount).
bool mounts_is_dummy(std::string_view type);

// Types whose statvfs cannot wait on a server or a user-space daemon.
bool mounts_is_local(std::string_view type);

// The device an entry is filed under when duplicates are sorted out: what
// its mount point shows now (st_dev of a stat: a file system mounted over
// another at the same place gives both the upper one's device), or its
// mountinfo device where the mount point cannot or may not be reached.
uint64_t mounts_dev(unsigned major, unsigned minor);

// df's choice among the table: dummy types out, then one entry per device
// (dev[i] for table[i]). A later entry of a device that is already listed
// takes the earlier one's place when it sits on the same mount point (it was
// mounted over it), or when its mount point is shorter and its root is not
// longer (a bind mount of the whole file system at a shorter path wins, a
// bind of a subdirectory never does). The result keeps the table's order.
std::vector<mount_entry> mounts_select(const std::vector<mount_entry>& table,
                                       const std::vector<uint64_t>& dev);

// True when a later entry of table sits on entry i's mount point or on a
// directory above it without being below entry i's parent chain, so that the
// path no longer reaches entry i. Used where entry i itself may not be
// touched.
bool mounts_hidden(const std::vector<mount_entry>& table, size_t i);

// The row df prints for a file system with these figures.
df_row mounts_row(const mount_entry& e, const struct statvfs& s);

// A name as df prints it: control characters become '?'.
std::string mounts_shown(std::string_view name);

// Reads one line of df -P output (without '\n') that ends with dir as df
// shows it; false when it does not have that shape.
bool mounts_parse_df_line(std::string_view line, std::string_view dir, df_row& out);

// The text df -P prints for these rows: its header, then one line a row,
// the columns padded to a common width as df pads them.
std::string mounts_format(const std::vector<df_row>& rows);

// Which mount points the caller will report: wants(shown dir) is asked
// before a file system is measured, so the rest cost nothing.
using mounts_filter = bool (*)(std::string_view shown_dir, const void* ctx);

struct mounts_result {
    bool ok = false;            // false: the mount table could not be read
    bool df_started = false;    // a df child ran for the file systems not known to be local
    bool df_timed_out = false;  // ... and was killed at its deadline
    bool stopped = false;       // the stop came while df ran
    std::string text;           // df -P's text of the selected file systems
};

// Reads /proc/self/mountinfo, measures each selected local file system and
// hands the others, in one "df -P -k" run, to a child limited to timeout_s
// seconds and to stop. filter may be nullptr (everything is wanted).
mounts_result mounts_df_text(mounts_filter filter, const void* ctx, int timeout_s,
                             const stop_event* stop);
