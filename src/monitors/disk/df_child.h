// One df run in the monitor thread's set of children: no shell, named "df",
// killed with its group at the disk deadline, its output read as whole lines
// and handed over as rows. Monitor thread only.
#pragma once

#include <cstddef>
#include <string>

#include "config/config.h"
#include "monitors/disk/df_text.h"
#include "platform/child_set.h"

// Takes df's rows in the order df prints them.
class df_row_sink {
  public:
    virtual ~df_row_sink() = default;
    virtual void row(df_row&& r) = 0;
};

class df_child : child_line_sink {
  public:
    // Starts argv (argv[0] "df") with cfg's disk deadline (0 or less:
    // CFG_DEFAULT_DISK_TIMEOUT); rows go to sink, which must outlive the run.
    // False when df did not start: WARN "df still running from an earlier
    // pass" while one is stuck past SIGKILL, otherwise "cannot start df:
    // <reason>" (once until it starts again).
    bool start(child_set& set, const config& cfg, const char* const* argv, df_row_sink* sink);
    // True once df has a result (or none was started); after that,
    // complete() tells whether it ended by itself. A df killed at its
    // deadline logs WARN "df timed out after N s".
    bool advance(child_set& set, const config& cfg);
    bool complete() const { return complete_; }
    bool stopped() const { return stopped_; }

  private:
    void line(const char* piece, size_t len) override;
    void take_pending();

    df_row_sink* sink_ = nullptr;
    std::string pending_;  // a line not yet ended
    int id_ = -1;
    bool complete_ = false;
    bool stopped_ = false;
};
