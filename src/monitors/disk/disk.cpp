#include "monitors/disk/disk.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "monitors/counters.h"
#include "platform/clock.h"
#include "platform/failure_log.h"
#include "platform/line_pieces.h"
#include "platform/log.h"
#include "platform/text_cut.h"

namespace {

struct df_line {
    char mount[256];
    long long blocks;
    long long used;
    long long avail;
    int percent;
};

bool parse_df_line(const char* line, df_line* out) {
    char fs[256];
    char capacity[16];
    if (sscanf(line, "%255s %lld %lld %lld %15s %255s", fs, &out->blocks, &out->used, &out->avail,
               capacity, out->mount) != 6)
        return false;
    out->percent = static_cast<int>(strtol(capacity, nullptr, 10));
    return true;
}

bool mount_wanted(const char* mount, const config& cfg) {
    int n = std::min(cfg.disk_mount_count, CFG_MAX_MOUNTS);
    if (n <= 0) return true;
    for (int i = 0; i < n; ++i)
        if (strcmp(mount, cfg.disk_mounts[i]) == 0) return true;
    return false;
}

}  // namespace

void disk_escape(const char* mount, char (&out)[LINE_SIZE]) {
    size_t n = 0;
    for (size_t i = 0; mount[i] != '\0'; ++i) {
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

void disk_parser::line(const char* line) {
    if (header_) {
        header_ = false;
        return;
    }
    df_line d;
    if (!parse_df_line(line, &d) || !mount_wanted(d.mount, *cfg_)) return;
    char escaped[LINE_SIZE];
    disk_escape(d.mount, escaped);
    char entry[512];
    int n = snprintf(entry, sizeof entry,
                     "%s\"%s\":{\"total\":%lld,\"used\":%lld,\"free\":%lld,\"percent\":%d}",
                     json_.sep(), escaped, kib_to_bytes(d.blocks), kib_to_bytes(d.used),
                     kib_to_bytes(d.avail), d.percent);
    // A cut entry would break the object: drop it like one that does not fit.
    if (n < 0 || static_cast<size_t>(n) >= sizeof entry) return;
    json_.add({entry, static_cast<size_t>(n)});
}

bool disk_parser::report(kv_msg& msg, double now) {
    msg.count = 0;
    if (json_.empty()) return false;
    kv_set(msg, "plugin", "disk_monitor");
    kv_set(msg, "partitions", json_.finish());
    kv_set_dbl(msg, "_timestamp", now);
    return true;
}

bool disk_report(kv_msg& msg, std::string_view text, const config& cfg, double now) {
    disk_parser parser(cfg);
    line_reader lines(text);
    char line[LINE_SIZE];
    while (lines.next(line)) parser.line(line);
    return parser.report(msg, now);
}

namespace {

// The mount points that can reach the report: the parser keys an entry by
// the first word of df's last column, cut to 255 bytes.
bool report_wants(std::string_view shown_dir, const void* ctx) {
    char key[256];
    std::string_view word = shown_dir.substr(0, shown_dir.find(' '));
    text_cut(key, word);
    return mount_wanted(key, *static_cast<const config*>(ctx));
}

// Longest line of df's kept for the agent's own run.
constexpr size_t k_max_df_line = 64 * 1024;

}  // namespace

bool disk_df::start_df(child_set& set, const config& cfg, const char* const* argv) {
    if (set.alive("df")) {
        zeb_log(LOG_LVL_WARN, "df still running from an earlier pass");
        return false;
    }
    child_spec spec;
    spec.argv = argv;
    spec.name = "df";
    spec.timeout_s = config_disk_timeout(cfg);
    spec.lines = this;
    id_ = set.start(spec);
    static failure_log start_failure;
    if (id_ < 0) {
        start_failure.failed("cannot start df: %s", strerror(set.start_error()));
        return false;
    }
    start_failure.worked();
    return true;
}

bool disk_df::begin(child_set& set, const config& cfg) {
    id_ = -1;
    complete_ = false;
    parser_.emplace(cfg);
    pending_.clear();
    plan_ = std::make_unique<mounts_plan>(mounts_begin(report_wants, &cfg));
    if (!plan_->ok) {
        plan_.reset();
        static const char* const argv[] = {"df", "-P", nullptr};
        return start_df(set, cfg, argv);
    }
    if (!plan_->remote.empty()) {
        std::vector<const char*> argv = mounts_df_argv(*plan_);
        if (start_df(set, cfg, argv.data())) return true;
    }
    // Nothing to wait for: the local lines are all there is.
    complete_ = true;
    ended_ = clock_now();
    return true;
}

void disk_df::line(const char* piece, size_t len) {
    if (!plan_) {
        parser_->line(piece);
        return;
    }
    if (pending_.size() + len <= k_max_df_line) pending_.append(piece, len);
    if (len == 0 || piece[len - 1] != '\n') return;
    if (!pending_.empty() && pending_.back() == '\n')
        mounts_df_line(*plan_, std::string_view(pending_).substr(0, pending_.size() - 1));
    pending_.clear();
}

bool disk_df::advance(child_set& set, const config& cfg) {
    if (id_ < 0) return true;
    if (!set.done(id_)) return false;
    child_result r = set.take(id_);
    id_ = -1;
    ended_ = clock_now();
    if (r.timed_out) zeb_log(LOG_LVL_WARN, "df timed out after %d s", config_disk_timeout(cfg));
    // The agent's own run keeps its local lines whatever became of df.
    complete_ = !r.stopped && (plan_ || (!r.timed_out && !r.abandoned));
    return true;
}

bool disk_df::report(kv_msg& msg, const config&) {
    msg.count = 0;
    if (!complete_ || !parser_) return false;
    if (plan_) {
        std::string text = mounts_finish(*plan_);
        plan_.reset();
        line_reader lines(text);
        char line[LINE_SIZE];
        while (lines.next(line)) parser_->line(line);
    }
    return parser_->report(msg, ended_);
}

bool disk_run(kv_msg& msg, const config& cfg, child_set& set) {
    auto df = std::make_unique<disk_df>();
    return monitor_job_run(*df, set, cfg, msg);
}
