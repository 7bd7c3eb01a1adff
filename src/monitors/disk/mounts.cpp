#include "monitors/disk/mounts.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <unordered_map>

#include "monitors/command_output.h"
#include "platform/child.h"
#include "platform/text_file.h"

namespace {

constexpr std::string_view k_dummy_types[] = {
    "autofs", "proc",       "subfs", "debugfs", "devpts", "fusectl", "fuse.portal",
    "mqueue", "rpc_pipefs", "sysfs", "devfs",   "kernfs", "ignore",  "none",
};

// Disk and memory file systems of the kernel, and the kernel's own pseudo
// file systems (they have no blocks and drop out, but must not cost a df).
// FUSE, network and cluster file systems, and any type not named here, go
// to df.
constexpr std::string_view k_local_types[] = {
    "ext2",        "ext3",     "ext4",      "xfs",       "btrfs",      "bcachefs", "f2fs",
    "jfs",         "reiserfs", "nilfs2",    "zfs",       "vfat",       "msdos",    "exfat",
    "ntfs",        "ntfs3",    "hfs",       "hfsplus",   "minix",      "ufs",      "udf",
    "iso9660",     "squashfs", "erofs",     "cramfs",    "romfs",      "zonefs",   "tmpfs",
    "devtmpfs",    "ramfs",    "hugetlbfs", "overlay",   "aufs",       "ecryptfs", "efivarfs",
    "cgroup",      "cgroup2",  "cpuset",    "tracefs",   "securityfs", "pstore",   "bpf",
    "binfmt_misc", "configfs", "nsfs",      "selinuxfs", "sockfs",     "pipefs",   "xenfs",
};

bool is_octal(char c) {
    return c >= '0' && c <= '7';
}

// The next field of a space-separated mountinfo line.
bool next_field(std::string_view& line, std::string_view& field) {
    size_t start = line.find_first_not_of(' ');
    if (start == std::string_view::npos) return false;
    line.remove_prefix(start);
    size_t end = line.find(' ');
    field = line.substr(0, end);
    line.remove_prefix(end == std::string_view::npos ? line.size() : end);
    return true;
}

bool to_int(std::string_view s, long long max, long long& out) {
    if (s.empty() || s.size() > 18) return false;
    long long v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + (c - '0');
    }
    if (v > max) return false;
    out = v;
    return true;
}

bool parse_dev(std::string_view s, unsigned& major, unsigned& minor) {
    size_t colon = s.find(':');
    long long a, b;
    if (colon == std::string_view::npos || !to_int(s.substr(0, colon), 0xffffffffLL, a) ||
        !to_int(s.substr(colon + 1), 0xffffffffLL, b))
        return false;
    major = static_cast<unsigned>(a);
    minor = static_cast<unsigned>(b);
    return true;
}

// Blocks of frsize bytes in 1024-byte blocks, rounded up as df rounds.
long long to_kib(__int128 blocks, unsigned long frsize) {
    __int128 bytes = blocks * static_cast<__int128>(frsize);
    __int128 k = bytes >= 0 ? (bytes + 1023) / 1024 : -((-bytes) / 1024);
    if (k > INT64_MAX) return INT64_MAX;
    if (k < INT64_MIN) return INT64_MIN;
    return static_cast<long long>(k);
}

std::string capacity(__int128 used, __int128 avail) {
    __int128 total = used + avail;
    if (total == 0) return "-";
    __int128 u100 = used * 100;
    // Rounded up, so that a file system with one block in use never shows 0%.
    __int128 pct = u100 / total;
    if (u100 % total != 0 && u100 > 0 && total > 0) ++pct;
    return std::to_string(static_cast<long long>(pct)) + "%";
}

bool is_figure(std::string_view s) {
    if (!s.empty() && s[0] == '-') s.remove_prefix(1);
    return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
}

bool is_capacity(std::string_view s) {
    return s == "-" || (s.size() >= 2 && s.back() == '%' && is_figure(s.substr(0, s.size() - 1)));
}

// The last space-separated word of s, taken off its end.
std::string_view take_last_word(std::string_view& s) {
    size_t end = s.find_last_not_of(' ');
    if (end == std::string_view::npos) {
        s = {};
        return {};
    }
    size_t start = s.rfind(' ', end);
    start = start == std::string_view::npos ? 0 : start + 1;
    std::string_view w = s.substr(start, end + 1 - start);
    s = s.substr(0, start);
    return w;
}

}  // namespace

std::string mounts_unescape(std::string_view text) {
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

bool mounts_parse_line(std::string_view line, mount_entry& out) {
    std::string_view f[5];
    for (auto& field : f)
        if (!next_field(line, field)) return false;
    long long id, parent;
    if (!to_int(f[0], INT32_MAX, id) || !to_int(f[1], INT32_MAX, parent)) return false;
    if (!parse_dev(f[2], out.major, out.minor)) return false;
    std::string_view field;
    if (!next_field(line, field)) return false;  // mount options
    // Optional fields ("shared:1", "master:2") end at a lone "-".
    do {
        if (!next_field(line, field)) return false;
    } while (field != "-");
    std::string_view type, source;
    if (!next_field(line, type) || !next_field(line, source)) return false;
    out.id = static_cast<int>(id);
    out.parent = static_cast<int>(parent);
    out.root = mounts_unescape(f[3]);
    out.dir = mounts_unescape(f[4]);
    out.type = mounts_unescape(type);
    out.source = mounts_unescape(source);
    return true;
}

std::vector<mount_entry> mounts_parse(std::string_view text) {
    std::vector<mount_entry> table;
    while (!text.empty()) {
        size_t nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
        mount_entry e;
        if (mounts_parse_line(line, e)) table.push_back(std::move(e));
    }
    return table;
}

bool mounts_is_dummy(std::string_view type) {
    return std::find(std::begin(k_dummy_types), std::end(k_dummy_types), type) !=
           std::end(k_dummy_types);
}

bool mounts_is_local(std::string_view type) {
    return std::find(std::begin(k_local_types), std::end(k_local_types), type) !=
           std::end(k_local_types);
}

uint64_t mounts_dev(unsigned major, unsigned minor) {
    return (static_cast<uint64_t>(major) << 32) | minor;
}

std::vector<mount_entry> mounts_select(const std::vector<mount_entry>& table,
                                       const std::vector<uint64_t>& dev) {
    std::vector<mount_entry> kept;
    std::unordered_map<uint64_t, size_t> by_dev;
    for (size_t i = 0; i < table.size() && i < dev.size(); ++i) {
        const mount_entry& e = table[i];
        if (mounts_is_dummy(e.type)) continue;
        auto [it, fresh] = by_dev.try_emplace(dev[i], kept.size());
        if (fresh) {
            kept.push_back(e);
            continue;
        }
        mount_entry& old = kept[it->second];
        if (e.dir == old.dir || (e.dir.size() < old.dir.size() && e.root.size() <= old.root.size()))
            old = e;
    }
    return kept;
}

bool mounts_hidden(const std::vector<mount_entry>& table, size_t i) {
    const mount_entry& m = table[i];
    auto is_ancestor = [&](int id) {
        // Bounded: a table with a cycle in it ends the walk too.
        int cur = m.parent;
        for (size_t steps = 0; steps <= table.size(); ++steps) {
            if (cur == id) return true;
            auto p = std::find_if(table.begin(), table.end(),
                                  [&](const mount_entry& e) { return e.id == cur; });
            if (p == table.end() || p->parent == cur) return false;
            cur = p->parent;
        }
        return false;
    };
    for (size_t j = i + 1; j < table.size(); ++j) {
        const std::string& d = table[j].dir;
        bool covers = d == m.dir || d == "/" ||
                      (m.dir.size() > d.size() && m.dir.compare(0, d.size(), d) == 0 &&
                       m.dir[d.size()] == '/');
        if (covers && !is_ancestor(table[j].id)) return true;
    }
    return false;
}

df_row mounts_row(const mount_entry& e, const struct statvfs& s) {
    unsigned long frsize = s.f_frsize != 0 ? s.f_frsize : s.f_bsize;
    __int128 blocks = s.f_blocks;
    __int128 used = blocks - static_cast<__int128>(s.f_bfree);
    __int128 avail = s.f_bavail;
    df_row r;
    r.source = mounts_shown(e.source);
    r.blocks = std::to_string(to_kib(blocks, frsize));
    r.used = std::to_string(to_kib(used, frsize));
    r.avail = std::to_string(to_kib(avail, frsize));
    r.capacity = capacity(used, avail);
    r.dir = mounts_shown(e.dir);
    return r;
}

std::string mounts_shown(std::string_view name) {
    std::string out(name);
    for (char& c : out)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
    return out;
}

bool mounts_parse_df_line(std::string_view line, std::string_view dir, df_row& out) {
    if (line.size() <= dir.size() || line.compare(line.size() - dir.size(), dir.size(), dir) != 0 ||
        line[line.size() - dir.size() - 1] != ' ')
        return false;
    std::string_view rest = line.substr(0, line.size() - dir.size() - 1);
    std::string_view cap = take_last_word(rest);
    std::string_view avail = take_last_word(rest);
    std::string_view used = take_last_word(rest);
    std::string_view blocks = take_last_word(rest);
    size_t end = rest.find_last_not_of(' ');
    if (!is_capacity(cap) || !is_figure(avail) || !is_figure(used) || !is_figure(blocks) ||
        end == std::string_view::npos)
        return false;
    out.source.assign(rest.substr(0, end + 1));
    out.blocks.assign(blocks);
    out.used.assign(used);
    out.avail.assign(avail);
    out.capacity.assign(cap);
    out.dir.assign(dir);
    return true;
}

std::string mounts_format(const std::vector<df_row>& rows) {
    static const char* const header[] = {"Filesystem", "1024-blocks", "Used",
                                         "Available",  "Capacity",    "Mounted on"};
    // df's least widths, raised by the header and by every row.
    size_t w[5] = {14, 5, 5, 5, 4};
    for (size_t c = 0; c < 5; ++c) w[c] = std::max(w[c], strlen(header[c]));
    for (const auto& r : rows) {
        w[0] = std::max(w[0], r.source.size());
        w[1] = std::max(w[1], r.blocks.size());
        w[2] = std::max(w[2], r.used.size());
        w[3] = std::max(w[3], r.avail.size());
        w[4] = std::max(w[4], r.capacity.size());
    }
    std::string out;
    auto line = [&](std::string_view c0, std::string_view c1, std::string_view c2,
                    std::string_view c3, std::string_view c4, std::string_view c5) {
        out += c0;
        out.append(w[0] - c0.size(), ' ');
        std::string_view right[] = {c1, c2, c3, c4};
        for (size_t c = 0; c < 4; ++c) {
            out.append(w[c + 1] - right[c].size() + 1, ' ');
            out += right[c];
        }
        out += ' ';
        out += c5;
        out += '\n';
    };
    line(header[0], header[1], header[2], header[3], header[4], header[5]);
    for (const auto& r : rows) line(r.source, r.blocks, r.used, r.avail, r.capacity, r.dir);
    return out;
}

namespace {

// The whole mount table of the calling thread's namespace (a thread may
// have one of its own; /proc/self is the main thread's). False when it
// cannot be opened. Its size follows the mount count, which the kernel
// bounds (fs.mount-max).
bool read_whole(const char* path, std::string& text) {
    text_file f(path);
    if (!f.is_open()) return false;
    text.clear();
    char chunk[4096];
    size_t n;
    while ((n = f.read(chunk)) > 0) text.append(chunk, n);
    return true;
}

bool read_mountinfo(std::string& text) {
    return read_whole("/proc/thread-self/mountinfo", text) ||
           read_whole("/proc/self/mountinfo", text);
}

// The device that a local entry's mount point shows now.
uint64_t current_dev(const mount_entry& e) {
    struct stat st;
    if (!mounts_is_local(e.type) || stat(e.dir.c_str(), &st) != 0)
        return mounts_dev(e.major, e.minor);
    return mounts_dev(major(st.st_dev), minor(st.st_dev));
}

// The row of a local file system, or false when df would leave it out: the
// mount point cannot be reached or it has no blocks.
bool measure(const mount_entry& e, df_row& row) {
    struct statvfs s;
    if (statvfs(e.dir.c_str(), &s) != 0 || s.f_blocks == 0) return false;
    row = mounts_row(e, s);
    return true;
}

}  // namespace

mounts_plan mounts_begin(mounts_filter filter, const void* ctx) {
    mounts_plan plan;
    std::string info;
    if (!read_mountinfo(info)) return plan;
    plan.ok = true;
    std::vector<mount_entry> table = mounts_parse(info);
    std::vector<uint64_t> dev;
    dev.reserve(table.size());
    for (const auto& e : table) dev.push_back(mounts_is_dummy(e.type) ? 0 : current_dev(e));
    for (auto& e : mounts_select(table, dev)) {
        std::string shown = mounts_shown(e.dir);
        if (filter != nullptr && !filter(shown, ctx)) continue;
        if (mounts_is_local(e.type)) {
            df_row row;
            if (measure(e, row)) plan.rows.push_back(std::move(row));
            continue;
        }
        // Whether another mount covers it is read from the table: its own
        // mount point may not be touched.
        auto at = std::find_if(table.begin(), table.end(),
                               [&](const mount_entry& t) { return t.id == e.id; });
        if (at != table.end() && mounts_hidden(table, static_cast<size_t>(at - table.begin())))
            continue;
        df_row row;
        row.dir = std::move(shown);
        plan.remote.push_back(plan.rows.size());
        plan.dirs.push_back(std::move(e.dir));
        plan.rows.push_back(std::move(row));
    }
    return plan;
}

std::vector<const char*> mounts_df_argv(const mounts_plan& plan) {
    std::vector<const char*> argv = {"df", "-P", "-k", "--"};
    for (const auto& d : plan.dirs) argv.push_back(d.c_str());
    argv.push_back(nullptr);
    return argv;
}

void mounts_df_line(mounts_plan& plan, std::string_view line) {
    for (size_t k = plan.next; k < plan.remote.size(); ++k) {
        df_row& row = plan.rows[plan.remote[k]];
        df_row r;
        if (!mounts_parse_df_line(line, row.dir, r)) continue;
        if (r.blocks != "0") row = std::move(r);
        plan.next = k + 1;
        return;
    }
    // The header, an error, or a line for no mount point of ours.
}

std::string mounts_finish(mounts_plan& plan) {
    std::erase_if(plan.rows, [](const df_row& r) { return r.source.empty(); });
    plan.remote.clear();
    return mounts_format(plan.rows);
}

mounts_result mounts_df_text(mounts_filter filter, const void* ctx, int timeout_s,
                             const stop_event* stop) {
    mounts_result res;
    mounts_plan plan = mounts_begin(filter, ctx);
    if (!plan.ok) return res;
    res.ok = true;
    std::span<char> out;
    if (!plan.remote.empty()) out = monitor_output_buffer();
    if (!out.empty()) {
        std::vector<const char*> argv = mounts_df_argv(plan);
        child_spec spec;
        spec.argv = argv.data();
        spec.stderr_to_null = true;
        spec.timeout_s = timeout_s;
        spec.name = "df";
        child_result cr = child_run(spec, out.data(), out.size(), stop);
        res.df_started = cr.started;
        res.df_timed_out = cr.timed_out;
        res.stopped = cr.stopped;
        std::string_view text(out.data(), cr.started ? cr.len : 0);
        // Whole lines only: one cut off at the deadline is no line of df's.
        for (size_t nl; (nl = text.find('\n')) != std::string_view::npos;) {
            mounts_df_line(plan, text.substr(0, nl));
            text.remove_prefix(nl + 1);
        }
    }
    res.text = mounts_finish(plan);
    return res;
}
