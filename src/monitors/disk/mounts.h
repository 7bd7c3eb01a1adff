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

// The lines of one disk report in the making: the local file systems
// measured, a place kept for each of the others until df's line for it
// comes.
struct mounts_plan {
    bool ok = false;                // false: the mount table could not be read
    std::vector<df_row> rows;       // in df's order; a remote one has no source yet
    std::vector<size_t> remote;     // indices of the rows that wait for df
    std::vector<std::string> dirs;  // their mount points, for df's command line
    size_t next = 0;                // the first remote row df has not answered
};

// Reads /proc/self/mountinfo, makes df's choice and measures each chosen
// local file system that filter wants (nullptr: all).
mounts_plan mounts_begin(mounts_filter filter, const void* ctx);

// The command that measures plan.dirs: "df -P -k -- DIR..."; its pointers
// stay valid while plan does.
std::vector<const char*> mounts_df_argv(const mounts_plan& plan);

// One whole line of that command's output (without '\n'): fills the row it
// belongs to. df prints its lines in the order of its arguments, one at
// most for each; a row that gets no line (an error, the deadline) is left
// out. A file system with no blocks is left out, as df without arguments
// leaves it out.
void mounts_df_line(mounts_plan& plan, std::string_view line);

// df -P's text of the plan's rows.
std::string mounts_finish(mounts_plan& plan);

struct mounts_result {
    bool ok = false;            // false: the mount table could not be read
    bool df_started = false;    // a df child ran for the file systems not known to be local
    bool df_timed_out = false;  // ... and was killed at its deadline
    bool stopped = false;       // the stop came while df ran
    std::string text;           // df -P's text of the selected file systems
};

// All of it, blocking: the plan, its df run by child_run limited to
// timeout_s seconds and to stop, the text. For tests and benchmarks.
mounts_result mounts_df_text(mounts_filter filter, const void* ctx, int timeout_s,
                             const stop_event* stop);
