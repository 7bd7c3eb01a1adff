// The disk report: one '@' JSON object keyed by mount point, each entry a
// file system's total, used and free bytes and its percent in use, as df -P
// gives them. The job measures what the mount table shows to be local on
// the monitor thread, from one handle of each mount point, and leaves the
// rest to a df child with a deadline (mount_table.h says why); without a
// readable mount table, "df -P" does it all. Either way each file system
// comes as one df_row, and one builder turns the rows into the report.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"
#include "monitors/disk/df_child.h"
#include "monitors/disk/df_text.h"
#include "monitors/disk/mount_table.h"
#include "monitors/monitor_job.h"
#include "monitors/report_json.h"
#include "platform/line_pieces.h"
#include "protocol/kv_msg.h"

// Copies mount into out, writing '\' before every '"' and '\' and each ';'
// as \u003b (which decodes to the same name but cannot split the record);
// other bytes, control characters included, are copied unchanged. Stops once
// more than 509 characters have been written.
void disk_escape(std::string_view mount, char (&out)[LINE_SIZE]);

// True when cfg reports the mount point with this key: it equals one of
// "mounts" (when any are given) and matches none of "skip_mounts" (shell
// patterns, fnmatch without flags, so '*' also matches '/').
bool disk_wanted(const config& cfg, std::string_view key);

// The length of the entry a row makes in the text, without its separator;
// 0 when it does not fit its 512-byte buffer.
size_t disk_entry_length(const df_row& r);
// The length of the smallest entry a mount point with this key can make:
// one block, nothing used or free.
size_t disk_least_entry_length(std::string_view key);

// The report in the making, from rows in the order they are to appear. An
// entry that does not fit its buffer or the text's 4093-character limit is
// left out and counted; later entries are still tried.
class disk_report_builder {
  public:
    void add(const df_row& r);
    void count_left_out() { ++left_out_; }
    int left_out() const { return left_out_; }
    // "plugin", "partitions" and "_timestamp" = now into msg; false (msg left
    // empty) when no entry was added.
    bool report(kv_msg& msg, double now);

  private:
    report_json json_;
    int left_out_ = 0;
};

// The disk report's run. Measured in the agent: the mount table, df's
// choice, what "mounts" and "skip_mounts" keep, then fstatfs of one O_PATH
// handle of each chosen local mount point whose mount id (or, on kernels
// without one, device) is the table's; the others go to "df -P -k --
// MOUNT..." through the set, and a host without such mounts starts no
// process. File systems left out, skipped, or that cannot fit are never
// touched. Where the mount table cannot be read, "df -P" does it all. df's
// deadline and failures are df_child's. A full report logs WARN
// "disk_monitor: N file systems left out, the report is full" once, and
// again only when N changes.
class disk_df : public monitor_job, df_row_sink {
  public:
    bool begin(child_set& set, const config& cfg) override;
    bool advance(child_set& set, const config& cfg) override;
    bool report(kv_msg& msg, const config& cfg) override;
    void stop(child_set& set) override;

  private:
    // One file system of the report, in its place: measured already, or
    // waiting for df's line.
    struct slot {
        df_row row;
        bool ready = false;
    };
    void row(df_row&& r) override;
    void plan(const std::vector<mount_entry>& table, const config& cfg);

    const config* cfg_ = nullptr;
    df_child df_;
    bool from_table_ = false;        // false: "df -P" gives every row
    std::vector<slot> slots_;        // from the table: every row in the report's order
    std::vector<size_t> waiting_;    // slots that wait for df, in df's argument order
    std::vector<std::string> dirs_;  // their mount points, for df's command line
    size_t next_ = 0;                // the first waiting slot df has not answered
    disk_report_builder builder_;
    size_t local_len_ = 0;  // text taken by the measured entries so far
    double ended_ = 0;
    bool complete_ = false;
    report_full_warning full_;
};
