#include "monitors/disk/disk.h"

#include <fcntl.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "monitors/counters.h"
#include "monitors/report_keys.h"
#include "platform/clock.h"
#include "platform/unique_fd.h"

namespace {

constexpr char k_entry_format[] =
    "%s\"%s\":{\"total\":%lld,\"used\":%lld,\"free\":%lld,\"percent\":%d}";

// The entry of a row with its separator into out; its length, or 0 when it
// does not fit.
size_t format_entry(const df_row& r, const char* sep, char (&out)[512]) {
    char escaped[LINE_SIZE];
    disk_escape(disk_key(r.dir), escaped);
    int n = snprintf(out, sizeof out, k_entry_format, sep, escaped, kib_to_bytes(r.blocks),
                     kib_to_bytes(r.used), kib_to_bytes(r.avail), r.percent);
    // A cut entry would break the object: it is left out like one that does
    // not fit.
    if (n < 0 || static_cast<size_t>(n) >= sizeof out) return 0;
    return static_cast<size_t>(n);
}

bool in_list(const char (*list)[256], int count, int capacity, std::string_view key, bool pattern) {
    for (int i = 0; i < std::min(count, capacity); ++i) {
        if (pattern ? fnmatch(list[i], std::string(key).c_str(), 0) == 0 : key == list[i])
            return true;
    }
    return false;
}

// A local file system's row, from one handle of its mount point: the
// figures and the identity come from the same open file, so a mount that
// goes away between the table and the open shows as another mount and is
// left out, never measured as the file system beneath it. False, too, when
// df would leave it out (no blocks).
bool measure(const mount_entry& e, df_row& row) {
    unique_fd fd(open(e.dir.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.valid()) return false;
    struct statx sx;
    if (statx(fd.get(), "", AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW, STATX_MNT_ID, &sx) != 0)
        return false;
    // The mount id tells mounts apart where the device cannot: a btrfs
    // subvolume shows a device of its own, not the table's.
    if ((sx.stx_mask & STATX_MNT_ID) != 0) {
        if (sx.stx_mnt_id != static_cast<uint64_t>(e.id)) return false;
    } else if (sx.stx_dev_major != e.major || sx.stx_dev_minor != e.minor) {
        return false;
    }
    struct statfs s;
    if (fstatfs(fd.get(), &s) != 0 || s.f_blocks == 0) return false;
    fs_figures f;
    f.frsize = static_cast<unsigned long>(s.f_frsize);
    f.bsize = static_cast<unsigned long>(s.f_bsize);
    f.blocks = s.f_blocks;
    f.bfree = s.f_bfree;
    f.bavail = s.f_bavail;
    row = df_row_of(e.source, e.dir, f);
    return true;
}

}  // namespace

void disk_escape(std::string_view mount, char (&out)[LINE_SIZE]) {
    size_t n = 0;
    for (size_t i = 0; i < mount.size() && mount[i] != '\0'; ++i) {
        if (i > 0 && n > 509) break;
        if (mount[i] == ';') {
            if (n + REPORT_JSON_SEMICOLON_LEN >= sizeof out) break;
            memcpy(out + n, REPORT_JSON_SEMICOLON, REPORT_JSON_SEMICOLON_LEN);
            n += REPORT_JSON_SEMICOLON_LEN;
            continue;
        }
        if (mount[i] == '"' || mount[i] == '\\') out[n++] = '\\';
        out[n++] = mount[i];
    }
    out[n] = '\0';
}

bool disk_wanted(const config& cfg, std::string_view key) {
    if (cfg.disk_mount_count > 0 &&
        !in_list(cfg.disk_mounts, cfg.disk_mount_count, CFG_MAX_MOUNTS, key, false))
        return false;
    return !in_list(cfg.disk_skip_mounts, cfg.disk_skip_mount_count, CFG_MAX_SKIP_MOUNTS, key,
                    true);
}

size_t disk_entry_length(const df_row& r) {
    char entry[512];
    return format_entry(r, "", entry);
}

size_t disk_least_entry_length(std::string_view key) {
    // A file system with no blocks is never reported, so the least is one
    // 1024-byte block, none of it used or free.
    df_row r;
    r.dir = key;
    r.blocks = 1;
    return disk_entry_length(r);
}

void disk_report_builder::add(const df_row& r) {
    char entry[512];
    size_t n = format_entry(r, json_.sep(), entry);
    if (n == 0 || !json_.add({entry, n})) ++left_out_;
}

bool disk_report_builder::report(kv_msg& msg, double now) {
    msg.count = 0;
    if (json_.empty()) return false;
    kv_set(msg, "plugin", k_plugin_disk);
    kv_set(msg, k_disk_table_key, json_.finish());
    kv_set_dbl(msg, "_timestamp", now);
    return true;
}

void disk_df::plan(const std::vector<mount_entry>& table, const config& cfg) {
    mount_index index(table);
    for (size_t i : mount_table_select(table)) {
        const mount_entry& e = table[i];
        std::string shown = df_shown(e.dir);
        std::string_view key = disk_key(shown);
        if (!disk_wanted(cfg, key)) continue;
        mount_reach reach = index.reach(i);
        if (reach == mount_reach::hidden) continue;
        slot s;
        if (reach == mount_reach::remote) {
            s.row.dir = std::move(shown);
            waiting_.push_back(slots_.size());
            dirs_.push_back(e.dir);
            slots_.push_back(std::move(s));
            continue;
        }
        // Judged before it is touched: the entries measured so far stand
        // ahead of it whatever df brings.
        size_t least = disk_least_entry_length(key);
        size_t sep = local_len_ > 0 ? 1 : 0;
        if (least == 0 || 1 + local_len_ + sep + least > report_json::k_max_running) {
            builder_.count_left_out();
            continue;
        }
        if (!measure(e, s.row)) continue;
        size_t len = disk_entry_length(s.row);
        if (len > 0 && 1 + local_len_ + sep + len <= report_json::k_max_running)
            local_len_ += sep + len;
        s.ready = true;
        slots_.push_back(std::move(s));
    }
}

bool disk_df::begin(child_set& set, const config& cfg) {
    cfg_ = &cfg;
    slots_.clear();
    waiting_.clear();
    dirs_.clear();
    next_ = 0;
    local_len_ = 0;
    builder_ = disk_report_builder();
    complete_ = false;
    std::string info;
    from_table_ = mount_table_read(info);
    if (!from_table_) {
        static const char* const argv[] = {"df", "-P", nullptr};
        return df_.start(set, cfg, argv, this);
    }
    plan(mount_table_parse(info), cfg);
    if (!dirs_.empty()) {
        std::vector<const char*> argv = {"df", "-P", "-k", "--"};
        for (const auto& d : dirs_) argv.push_back(d.c_str());
        argv.push_back(nullptr);
        if (df_.start(set, cfg, argv.data(), this)) return true;
    }
    // Nothing to wait for: the local rows are all there is.
    complete_ = true;
    ended_ = clock_now();
    return true;
}

void disk_df::row(df_row&& r) {
    if (!from_table_) {
        // df -P lists every file system with blocks: it is the table.
        if (!disk_wanted(*cfg_, disk_key(r.dir))) return;
        slot s;
        s.row = std::move(r);
        s.ready = true;
        slots_.push_back(std::move(s));
        return;
    }
    // df prints its lines in the order of its arguments, one at most for
    // each; a waiting slot that gets no line (an error, the deadline) is
    // left out.
    for (size_t k = next_; k < waiting_.size(); ++k) {
        slot& s = slots_[waiting_[k]];
        if (r.dir != s.row.dir) continue;
        // A file system with no blocks is left out, as df without arguments
        // leaves it out.
        if (r.blocks != 0) {
            s.row = std::move(r);
            s.ready = true;
        }
        next_ = k + 1;
        return;
    }
}

bool disk_df::advance(child_set& set, const config& cfg) {
    if (complete_) return true;
    if (!df_.advance(set, cfg)) return false;
    ended_ = clock_now();
    // The agent's own rows stand whatever became of df.
    complete_ = !df_.stopped() && (from_table_ || df_.complete());
    return true;
}

bool disk_df::report(kv_msg& msg, const config&) {
    msg.count = 0;
    if (!complete_) return false;
    complete_ = false;
    for (const slot& s : slots_)
        if (s.ready) builder_.add(s.row);
    slots_.clear();
    full_.note("disk_monitor", "file systems", builder_.left_out());
    return builder_.report(msg, ended_);
}

void disk_df::stop(child_set&) {
    complete_ = false;
    slots_.clear();
    waiting_.clear();
    dirs_.clear();
}
