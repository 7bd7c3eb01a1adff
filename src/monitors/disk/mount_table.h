// The mount table of /proc/thread-self/mountinfo: its lines parsed, df's
// choice of file systems among them, and what the table says about reaching
// a mount point safely. A path that passes through a file system not known
// to be local (network, FUSE, an unknown type) may hang for as long as its
// server does, so the table alone decides what the agent may touch.
//
// Everything but mount_table_read is pure, may be called from any thread
// and allocates only its results.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

// One line of mountinfo, its escapes (\040 and the like) undone.
struct mount_entry {
    int id = 0;
    int parent = 0;
    unsigned major = 0;
    unsigned minor = 0;
    std::string root;     // the directory of the file system mounted here
    std::string dir;      // the mount point
    std::string type;     // "ext4", "nfs4", "fuse.sshfs"
    std::string source;   // "/dev/sda1", "server:/export", "tmpfs"
    std::string options;  // the file system's own: "rw,subvolid=256,subvol=/@"
};

// Parses one line (without its '\n'); false when it is not a mountinfo
// line.
bool mount_parse_line(std::string_view line, mount_entry& out);

// Turns every backslash followed by three octal digits into that byte.
std::string mount_unescape(std::string_view text);

// Every mountinfo line of text, in order; lines that do not parse are
// skipped.
std::vector<mount_entry> mount_table_parse(std::string_view text);

// Types that never have blocks of their own or that must not be looked at
// (autofs would mount): dropped before anything else happens to them.
bool mount_type_is_pseudo(std::string_view type);

// Types whose path lookup and statfs cannot wait on a server or a
// user-space daemon.
bool mount_type_is_local(std::string_view type);

// df's choice among the table: pseudo types out, then one entry per device
// of the table (per subvolume on btrfs, whose subvolumes show devices of
// their own). A later entry at the same mount point takes the earlier
// one's place (it was mounted over it); a later entry of a device that is
// already listed takes its place when its mount point is shorter and its
// root is not longer (a bind of the whole file system at a shorter path
// wins, a bind of a subdirectory never does). Indices into table, in the
// table's order.
std::vector<size_t> mount_table_select(const std::vector<mount_entry>& table);

// How the monitor thread may reach a mount point.
enum class mount_reach {
    local,   // every mount on its path is of a local type: it may be opened
    remote,  // its path passes through a mount not known to be local: df only
    hidden,  // a later mount covers it: its path reaches another file system
};

// Answers for each entry of one table (which must outlive it), by its
// mount points and its parent chains.
class mount_index {
  public:
    explicit mount_index(const std::vector<mount_entry>& table);
    mount_reach reach(size_t i) const;

  private:
    bool is_ancestor(size_t i, int id) const;
    const std::vector<mount_entry>& table_;
    std::unordered_map<int, size_t> by_id_;
    std::unordered_multimap<std::string_view, size_t> by_dir_;
};

// The whole mount table of the calling thread's namespace (a thread may have
// one of its own; /proc/self is the main thread's) into text; false when it
// cannot be read. Its size follows the mount count, which the kernel bounds
// (fs.mount-max).
bool mount_table_read(std::string& text);
