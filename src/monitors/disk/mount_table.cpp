#include "monitors/disk/mount_table.h"

#include <algorithm>
#include <climits>
#include <limits>
#include <map>
#include <span>

#include "platform/text_file.h"
#include "protocol/numbers.h"

namespace {

// No blocks of their own, or not to be looked at: autofs would mount.
constexpr std::string_view k_pseudo_types[] = {
    "autofs",      "proc",   "subfs",      "debugfs",     "devpts",   "fusectl",
    "fuse.portal", "mqueue", "rpc_pipefs", "sysfs",       "devfs",    "kernfs",
    "ignore",      "none",   "cgroup",     "cgroup2",     "cpuset",   "tracefs",
    "securityfs",  "pstore", "bpf",        "binfmt_misc", "configfs", "nsfs",
    "selinuxfs",   "sockfs", "pipefs",     "xenfs",       "nfsd",     "hostfs",
};

// The kernel's own pseudo file systems: no blocks, but a path through them
// (a tmpfs at /sys/fs/cgroup) never waits on anyone.
constexpr std::string_view k_kernel_types[] = {
    "proc",      "sysfs",      "devpts",  "cgroup", "cgroup2",     "cpuset",     "tracefs",
    "debugfs",   "securityfs", "pstore",  "bpf",    "binfmt_misc", "configfs",   "nsfs",
    "selinuxfs", "mqueue",     "fusectl", "sockfs", "pipefs",      "rpc_pipefs", "nfsd",
};

// Disk and memory file systems of the kernel. FUSE, network and cluster
// file systems, and any type not named here, go to df.
constexpr std::string_view k_local_types[] = {
    "ext2",     "ext3",     "ext4",      "xfs",     "btrfs", "bcachefs", "f2fs",
    "jfs",      "reiserfs", "nilfs2",    "zfs",     "vfat",  "msdos",    "exfat",
    "ntfs",     "ntfs3",    "hfs",       "hfsplus", "minix", "ufs",      "udf",
    "iso9660",  "squashfs", "erofs",     "cramfs",  "romfs", "zonefs",   "tmpfs",
    "devtmpfs", "ramfs",    "hugetlbfs", "overlay", "aufs",  "ecryptfs", "efivarfs",
};

bool is_octal(char c) {
    return c >= '0' && c <= '7';
}

// The next space-separated field of a mountinfo line.
bool next_field(std::string_view& line, std::string_view& field) {
    size_t start = line.find_first_not_of(' ');
    if (start == std::string_view::npos) return false;
    line.remove_prefix(start);
    size_t end = line.find(' ');
    field = line.substr(0, end);
    line.remove_prefix(end == std::string_view::npos ? line.size() : end);
    return true;
}

template <typename T>
bool to_number(std::string_view s, T& out) {
    uint64_t v;
    if (number_uint64(s, &v) != NUMBER_OK || v > std::numeric_limits<T>::max()) return false;
    out = static_cast<T>(v);
    return true;
}

bool parse_dev(std::string_view s, unsigned& major, unsigned& minor) {
    size_t colon = s.find(':');
    return colon != std::string_view::npos && to_number(s.substr(0, colon), major) &&
           to_number(s.substr(colon + 1), minor);
}

// The device a mount point shows. A btrfs subvolume shows a device of its
// own, while the table gives every subvolume of the file system the same
// one: its subvolume id tells them apart, as stat() would.
std::pair<uint64_t, uint64_t> dev_of(const mount_entry& e) {
    uint64_t subvol = 0;
    if (e.type == "btrfs") {
        std::string_view opts = e.options;
        for (size_t at = 0; at <= opts.size();) {
            size_t comma = opts.find(',', at);
            std::string_view o =
                opts.substr(at, comma == std::string_view::npos ? opts.npos : comma - at);
            if (o.rfind("subvolid=", 0) == 0) {
                uint64_t v;
                if (number_uint64(o.substr(9), &v) == NUMBER_OK) subvol = v + 1;
            }
            if (comma == std::string_view::npos) break;
            at = comma + 1;
        }
    }
    return {(static_cast<uint64_t>(e.major) << 32) | e.minor, subvol};
}

bool contains(std::span<const std::string_view> list, std::string_view type) {
    return std::find(list.begin(), list.end(), type) != list.end();
}

}  // namespace

std::string mount_unescape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\\' && i + 3 < text.size() && is_octal(text[i + 1]) &&
            is_octal(text[i + 2]) && is_octal(text[i + 3])) {
            out += static_cast<char>(((text[i + 1] - '0') << 6) | ((text[i + 2] - '0') << 3) |
                                     (text[i + 3] - '0'));
            i += 3;
        } else {
            out += text[i];
        }
    }
    return out;
}

bool mount_parse_line(std::string_view line, mount_entry& out) {
    std::string_view f[5];
    for (auto& field : f)
        if (!next_field(line, field)) return false;
    int id, parent;
    if (!to_number(f[0], id) || !to_number(f[1], parent)) return false;
    if (!parse_dev(f[2], out.major, out.minor)) return false;
    std::string_view field;
    if (!next_field(line, field)) return false;  // mount options
    // Optional fields ("shared:1", "master:2") end at a lone "-".
    do {
        if (!next_field(line, field)) return false;
    } while (field != "-");
    std::string_view type, source, options;
    if (!next_field(line, type) || !next_field(line, source)) return false;
    next_field(line, options);
    out.id = id;
    out.parent = parent;
    out.root = mount_unescape(f[3]);
    out.dir = mount_unescape(f[4]);
    out.type = mount_unescape(type);
    out.source = mount_unescape(source);
    out.options = mount_unescape(options);
    return true;
}

std::vector<mount_entry> mount_table_parse(std::string_view text) {
    std::vector<mount_entry> table;
    while (!text.empty()) {
        size_t nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
        mount_entry e;
        if (mount_parse_line(line, e)) table.push_back(std::move(e));
    }
    return table;
}

bool mount_type_is_pseudo(std::string_view type) {
    return contains(k_pseudo_types, type);
}

bool mount_type_is_local(std::string_view type) {
    return contains(k_local_types, type) || contains(k_kernel_types, type);
}

std::vector<size_t> mount_table_select(const std::vector<mount_entry>& table) {
    std::vector<size_t> kept;
    std::map<std::pair<uint64_t, uint64_t>, size_t> by_dev;  // device -> place in kept
    std::unordered_map<std::string_view, size_t> by_dir;     // mount point -> place in kept
    for (size_t i = 0; i < table.size(); ++i) {
        const mount_entry& e = table[i];
        if (mount_type_is_pseudo(e.type)) continue;
        size_t place;
        if (auto d = by_dir.find(e.dir); d != by_dir.end()) {
            place = d->second;
        } else if (auto v = by_dev.find(dev_of(e)); v != by_dev.end()) {
            const mount_entry& old = table[kept[v->second]];
            if (e.dir.size() >= old.dir.size() || e.root.size() > old.root.size()) continue;
            place = v->second;
        } else {
            by_dev.emplace(dev_of(e), kept.size());
            by_dir.emplace(e.dir, kept.size());
            kept.push_back(i);
            continue;
        }
        const mount_entry& old = table[kept[place]];
        by_dir.erase(old.dir);
        if (auto v = by_dev.find(dev_of(old)); v != by_dev.end() && v->second == place)
            by_dev.erase(v);
        by_dir[e.dir] = place;
        by_dev.try_emplace(dev_of(e), place);
        kept[place] = i;
    }
    return kept;
}

mount_index::mount_index(const std::vector<mount_entry>& table) : table_(table) {
    by_id_.reserve(table.size());
    by_dir_.reserve(table.size());
    for (size_t i = 0; i < table.size(); ++i) {
        by_id_.emplace(table[i].id, i);
        by_dir_.emplace(table[i].dir, i);
    }
}

bool mount_index::is_ancestor(size_t i, int id) const {
    // Bounded: a table with a cycle in it ends the walk too.
    int cur = table_[i].parent;
    for (size_t steps = 0; steps <= table_.size(); ++steps) {
        if (cur == id) return true;
        auto p = by_id_.find(cur);
        if (p == by_id_.end() || table_[p->second].parent == cur) return false;
        cur = table_[p->second].parent;
    }
    return false;
}

mount_reach mount_index::reach(size_t i) const {
    const mount_entry& m = table_[i];
    // Covered: a later mount on the mount point or on a directory above it
    // that is not one of the mounts the path runs through.
    std::string_view dir = m.dir;
    auto covered = [&](std::string_view at) {
        auto [from, to] = by_dir_.equal_range(at);
        for (auto it = from; it != to; ++it)
            if (it->second > i && !is_ancestor(i, table_[it->second].id)) return true;
        return false;
    };
    if (covered("/")) return mount_reach::hidden;
    for (size_t end = 1; end <= dir.size() && dir.size() > 1; ++end)
        if ((end == dir.size() || dir[end] == '/') && covered(dir.substr(0, end)))
            return mount_reach::hidden;
    // The path runs through the mount itself and its parent chain.
    if (!mount_type_is_local(m.type)) return mount_reach::remote;
    int cur = m.parent;
    for (size_t steps = 0; steps <= table_.size(); ++steps) {
        auto p = by_id_.find(cur);
        if (p == by_id_.end()) break;
        const mount_entry& e = table_[p->second];
        if (!mount_type_is_local(e.type)) return mount_reach::remote;
        if (e.parent == cur) break;
        cur = e.parent;
    }
    return mount_reach::local;
}

bool mount_table_read(std::string& text) {
    for (const char* path : {"/proc/thread-self/mountinfo", "/proc/self/mountinfo"}) {
        text_file f(path);
        if (!f.is_open()) continue;
        text.clear();
        char chunk[4096];
        size_t n;
        while ((n = f.read(chunk)) > 0) text.append(chunk, n);
        return true;
    }
    return false;
}
