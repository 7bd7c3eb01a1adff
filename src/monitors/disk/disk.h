// The disk report: the output of "df -P" turned into one '@' JSON object
// keyed by mount point. The parsing functions are pure and may be called
// from any thread; disk_df runs df through the monitor thread's set of
// children, parsing its output line by line as it arrives, with no cap on its
// length and constant memory.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "config/config.h"
#include "monitors/monitors.h"
#include "monitors/disk/mounts.h"
#include "monitors/report_json.h"
#include "platform/child_set.h"
#include "platform/line_pieces.h"
#include "protocol/kv_msg.h"

// Copies mount into out, writing '\' before every '"' and '\' and each ';'
// as \u003b (which decodes to the same name but cannot split the record);
// other bytes, control characters included, are copied unchanged. Stops once more than
// 509 characters have been written.
void disk_escape(const char* mount, char (&out)[LINE_SIZE]);

// Turns df's output, a line at a time, into the entries of the report: the
// first line is the header; each later one with the six fields that passes
// cfg's mount filter adds an entry. An entry that does not fit the 512-byte
// entry buffer or the text's 4093-character limit is dropped; later entries
// are still tried. cfg must outlive the parser.
class disk_parser {
  public:
    explicit disk_parser(const config& cfg) : cfg_(&cfg) {}
    void line(const char* line);
    // No entry added (yet).
    bool empty() const { return json_.empty(); }
    // "plugin", "partitions" and "_timestamp" = now into msg; false (msg left
    // empty) when no entry was added.
    bool report(kv_msg& msg, double now);

  private:
    const config* cfg_;
    report_json json_;
    bool header_ = true;
};

// Builds the whole report from df's output: "plugin", "partitions" and
// "_timestamp" = now. False (msg left empty) when there is nothing to send.
bool disk_report(kv_msg& msg, std::string_view text, const config& cfg, double now);

// The disk report's run. Measured in the agent (mounts.h): the mount table,
// df's choice, statvfs of the local file systems, and "df -P -k -- MOUNT..."
// through the set for those not known to be local only; a host without such
// mounts starts no process. Where the mount table cannot be read, "df -P"
// does it all. Either df (no shell; its standard error stays the agent's) is
// named "df" and killed with its group after cfg.disk_timeout seconds (0 or
// less: CFG_DEFAULT_DISK_TIMEOUT) with WARN "df timed out after N s"; while an
// earlier df is still there (stuck past SIGKILL) none starts: WARN "df still
// running from an earlier pass" instead. Without df's lines, the plain df
// run sends nothing that pass; the agent's own run still sends the local
// file systems.
class disk_df : public monitor_job, child_line_sink {
  public:
    bool begin(child_set& set, const config& cfg) override;
    bool advance(child_set& set, const config& cfg) override;
    bool report(kv_msg& msg, const config& cfg) override;

  private:
    void line(const char* piece, size_t len) override;
    bool start_df(child_set& set, const config& cfg, const char* const* argv);

    std::optional<disk_parser> parser_;
    std::unique_ptr<mounts_plan> plan_;  // the agent's own run; null: df -P does it all
    std::string pending_;                // a line of df's for plan_, not yet ended
    int id_ = -1;
    bool complete_ = false;  // df ended by itself (not timed out, stopped or unstarted)
    double ended_ = 0;
};

// One whole run of disk_df, blocking until df has ended. False when df
// could not run, printed no entry, timed out or was stopped.
bool disk_run(kv_msg& msg, const config& cfg, child_set& set);
