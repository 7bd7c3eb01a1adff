#include "monitors/disk/df_child.h"

#include <cstring>

#include "platform/failure_log.h"
#include "platform/log.h"

namespace {

// Longest line of df's that is read; a longer one is no line of a mount
// point the kernel allows (PATH_MAX) and is dropped.
constexpr size_t k_max_df_line = 64 * 1024;

}  // namespace

bool df_child::start(child_set& set, const config& cfg, const char* const* argv,
                     df_row_sink* sink) {
    id_ = -1;
    complete_ = false;
    stopped_ = false;
    pending_.clear();
    sink_ = sink;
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

void df_child::line(const char* piece, size_t len) {
    bool ends = len > 0 && piece[len - 1] == '\n';
    if (pending_.size() + len <= k_max_df_line + 1) {
        pending_.append(piece, len);
    } else {
        pending_.assign(1, '\0');  // too long: marks the rest of it as dropped
    }
    if (!ends) return;
    pending_.pop_back();
    take_pending();
}

void df_child::take_pending() {
    df_row r;
    if (pending_.find('\0') == std::string::npos && df_parse_line(pending_, r))
        sink_->row(std::move(r));
    pending_.clear();
}

bool df_child::advance(child_set& set, const config& cfg) {
    if (id_ < 0) return true;
    if (!set.done(id_)) return false;
    child_result r = set.take(id_);
    id_ = -1;
    if (r.timed_out) zeb_log(LOG_LVL_WARN, "df timed out after %d s", config_disk_timeout(cfg));
    stopped_ = r.stopped;
    complete_ = !r.stopped && !r.timed_out && !r.abandoned;
    // A last line without its '\n' counts only when df ended by itself: one
    // cut at the deadline is no line of df's.
    if (complete_ && !pending_.empty()) take_pending();
    return true;
}
