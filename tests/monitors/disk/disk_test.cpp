#include "monitors/disk/disk.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "config/config.h"
#include "monitors/disk/df_text.h"
#include "support/files.h"
#include "support/monitor_config.h"
#include "support/records.h"

namespace {

const char* const k_header = "Filesystem     1024-blocks    Used Available Capacity Mounted on\n";

config config_with_mounts(const std::vector<std::string>& mounts) {
    config cfg = default_config();
    for (const auto& m : mounts) add_disk_mount(cfg, m);
    return cfg;
}

// The "partitions" value for df's output as the job takes it when df -P does
// it all, or "" when nothing would be sent; *left_out counts what did not fit.
std::string partitions(const std::string& df, const config& cfg, int* left_out = nullptr) {
    auto builder = std::make_unique<disk_report_builder>();
    std::string_view text = df;
    while (!text.empty()) {
        size_t nl = text.find('\n');
        df_row row;
        if (df_parse_line(text.substr(0, nl), row) && disk_wanted(cfg, disk_key(row.dir)))
            builder->add(row);
        text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    }
    if (left_out != nullptr) *left_out = builder->left_out();
    auto msg = new_record();
    if (!builder->report(*msg, 1700000000.25)) {
        EXPECT_EQ(msg->count, 0);
        return "";
    }
    EXPECT_EQ(msg->count, 3);
    EXPECT_STREQ(msg->pairs[0].key, "plugin");
    EXPECT_STREQ(msg->pairs[0].value, "disk_monitor");
    EXPECT_STREQ(msg->pairs[1].key, "partitions");
    EXPECT_STREQ(msg->pairs[2].key, "_timestamp");
    EXPECT_STREQ(msg->pairs[2].value, "1700000000.25000");
    return msg->pairs[1].value;
}

std::string entry(const std::string& key, long long blocks, long long used, long long avail,
                  int percent) {
    return "\"" + key + "\":{\"total\":" + std::to_string(blocks * 1024) +
           ",\"used\":" + std::to_string(used * 1024) +
           ",\"free\":" + std::to_string(avail * 1024) + ",\"percent\":" + std::to_string(percent) +
           "}";
}

}  // namespace

TEST(disk_report, df_output_to_partitions) {
    struct disk_case {
        const char* what;
        std::string df;
        std::vector<std::string> mounts;
        std::string want;  // "" : nothing sent
    } cases[] = {
        {"one file system",
         std::string(k_header) + "/dev/sda1 1000 400 600 40% /\n",
         {},
         "@{\"/\":{\"total\":1024000,\"used\":409600,\"free\":614400,\"percent\":40}}"},
        {"two in df's order",
         std::string(k_header) + "/dev/sda1 1000 400 600 40% /\n/dev/sda2 10 1 9 10% /boot\n",
         {},
         "@{" + entry("/", 1000, 400, 600, 40) + "," + entry("/boot", 10, 1, 9, 10) + "}"},
        {"free is the available column",
         std::string(k_header) + "/dev/sda1 1000 400 500 45% /\n",
         {},
         "@{" + entry("/", 1000, 400, 500, 45) + "}"},
        {"filter keeps only /home",
         std::string(k_header) + "/dev/sda1 1000 400 600 40% /\n/dev/sda3 50 5 45 10% /home\n",
         {"/home"},
         "@{" + entry("/home", 50, 5, 45, 10) + "}"},
        {"filter compares in full",
         std::string(k_header) + "/dev/sda3 50 5 45 10% /home\n",
         {"/hom", "/home/"},
         ""},
        {"filtered mount not mounted",
         std::string(k_header) + "/dev/sda1 1000 400 600 40% /\n",
         {"/home"},
         ""},
        {"quote and backslash escaped, control characters kept",
         std::string(k_header) + "x 1 0 1 0% /a\"b\\c\x01\n",
         {},
         "@{" + entry("/a\\\"b\\\\c\x01", 1, 0, 1, 0) + "}"},
        // A ';' would end the pair on the wire; escaped, it decodes to the true name.
        {"semicolon escaped",
         std::string(k_header) + "x 1 0 1 0% /m/x=1;name=evil\n",
         {},
         "@{" + entry("/m/x=1\\u003bname=evil", 1, 0, 1, 0) + "}"},
        {"a mount point keeps its spaces, in the key and in the filter",
         std::string(k_header) + "x 1 0 1 0% /media/My Disk\nx 2 0 2 0% /media/My\n",
         {"/media/My Disk"},
         "@{" + entry("/media/My Disk", 1, 0, 1, 0) + "}"},
        {"two mount points alike up to a space are two keys",
         std::string(k_header) + "a 1 0 1 0% /x/same a\nb 2 0 2 0% /x/same b\n",
         {},
         "@{" + entry("/x/same a", 1, 0, 1, 0) + "," + entry("/x/same b", 2, 0, 2, 0) + "}"},
        {"capacity - gives 0",
         std::string(k_header) + "x 1 0 1 - /p\n",
         {},
         "@{" + entry("/p", 1, 0, 1, 0) + "}"},
        {"header alone", k_header, {}, ""},
        {"no output at all", "", {}, ""},
        {"lines without six fields are skipped",
         std::string(k_header) + "broken line\n/dev/x abc 1 1 1% /bad\nx 1 0 1 0% /ok\n",
         {},
         "@{" + entry("/ok", 1, 0, 1, 0) + "}"},
        {"last line without newline",
         std::string(k_header) + "x 1 0 1 7% /t",
         {},
         "@{" + entry("/t", 1, 0, 1, 7) + "}"},
        {"a mount point longer than 255 bytes is keyed by its first 255",
         std::string(k_header) + "x 1 0 1 0% /" + std::string(300, 'k') + "\n",
         {"/" + std::string(254, 'k')},
         "@{" + entry("/" + std::string(254, 'k'), 1, 0, 1, 0) + "}"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(partitions(c.df, config_with_mounts(c.mounts)), c.want);
    }
}

TEST(disk_report, real_df_fixtures) {
    config cfg = config_with_mounts({});
    EXPECT_EQ(partitions(fixture_text("disk/df_p_real.txt"), cfg),
              "@{\"/dev\":{\"total\":12627722240,\"used\":0,\"free\":12627722240,\"percent\":0},"
              "\"/dev/shm\":{\"total\":25272991744,\"used\":0,\"free\":25272991744,\"percent\":0},"
              "\"/\":{\"total\":270553174016,\"used\":17010741248,\"free\":85734539264,"
              "\"percent\":17},"
              "\"/sys/fs/cgroup\":{\"total\":12636495872,\"used\":0,\"free\":12636495872,"
              "\"percent\":0}}");
    EXPECT_EQ(partitions(fixture_text("disk/df_p_odd.txt"), cfg),
              "@{\"/\":{\"total\":1024000,\"used\":409600,\"free\":614400,\"percent\":40},"
              "\"/media/My Disk\":{\"total\":20480000000,\"used\":512000000,\"free\":19968000000,"
              "\"percent\":3},"
              "\"/mnt/q\\\"uo\\\\te\":{\"total\":2097152,\"used\":1048576,\"free\":1048576,"
              "\"percent\":50},"
              "\"/var/lib/dash\":{\"total\":10240,\"used\":0,\"free\":10240,\"percent\":0},"
              "\"/mnt/two  spaces \":{\"total\":5242880,\"used\":0,\"free\":5242880,"
              "\"percent\":0}}");
}

TEST(disk_report, text_limit_drops_entries_that_do_not_fit) {
    // Entries with 255-character mount points fill the text; one more long
    // entry no longer fits, a short one after it still does.
    std::string df = k_header;
    std::vector<std::string> added;
    size_t running = 1;
    for (int i = 0;; ++i) {
        std::string mount = "/" + std::string(250, 'a' + i % 26) + std::to_string(1000 + i);
        std::string e = (added.empty() ? "" : ",") + entry(mount, 1, 0, 1, 0);
        df += "x 1 0 1 0% " + mount + "\n";
        if (running + e.size() > 4093) break;
        running += e.size();
        added.push_back(e);
        ASSERT_LT(i, 40);
    }
    std::string tail = "," + entry("/s", 1, 0, 1, 0);
    ASSERT_LE(running + tail.size(), 4093u);
    df += "x 1 0 1 0% /s\n";

    std::string want = "@{";
    for (const auto& e : added) want += e;
    want += tail + "}";
    int left_out = 0;
    std::string got = partitions(df, config_with_mounts({}), &left_out);
    EXPECT_EQ(got, want);
    EXPECT_LE(got.size(), 4095u);
    EXPECT_EQ(left_out, 1);
}

TEST(disk_report, entry_too_long_for_its_buffer_is_dropped) {
    // 255 quotes escape to 510 characters: the entry passes 511 and is dropped.
    std::string df =
        std::string(k_header) + "x 1 0 1 0% /" + std::string(254, '"') + "\n" + "x 1 0 1 0% /ok\n";
    int left_out = 0;
    EXPECT_EQ(partitions(df, config_with_mounts({}), &left_out),
              "@{" + entry("/ok", 1, 0, 1, 0) + "}");
    EXPECT_EQ(left_out, 1);
}

TEST(disk_wanted, mounts_then_skip_patterns_on_the_whole_key) {
    config cfg = default_config();
    auto skip = [&](const char* p) {
        snprintf(cfg.disk_skip_mounts[cfg.disk_skip_mount_count++], 256, "%s", p);
    };
    EXPECT_TRUE(disk_wanted(cfg, "/var/lib/docker/overlay2/abc/merged"));
    skip("/var/lib/docker/*");
    skip("/run/*");
    skip("/media/My Disk");
    struct {
        const char* key;
        bool want;
    } cases[] = {
        {"/", true},
        {"/var/lib/docker", true},
        {"/var/lib/docker/overlay2/abc/merged", false},  // '*' passes '/'
        {"/run", true},
        {"/run/user/1000", false},
        {"/media/My Disk", false},
        {"/media/My", true},
    };
    for (const auto& c : cases) EXPECT_EQ(disk_wanted(cfg, c.key), c.want) << c.key;
    add_disk_mount(cfg, "/run/user/1000");
    add_disk_mount(cfg, "/srv");
    EXPECT_FALSE(disk_wanted(cfg, "/run/user/1000")) << "a skip pattern wins over mounts";
    EXPECT_TRUE(disk_wanted(cfg, "/srv"));
    EXPECT_FALSE(disk_wanted(cfg, "/"));
}

TEST(disk_entry_length, the_least_entry_is_a_lower_bound) {
    df_row r;
    r.dir = "/m\\\"x";
    r.blocks = 123456789;
    r.used = 5;
    r.avail = 7;
    r.percent = 99;
    EXPECT_EQ(disk_least_entry_length(r.dir),
              std::string(R"("/m\\\"x":{"total":1024,"used":0,"free":0,"percent":0})").size());
    EXPECT_GT(disk_entry_length(r), disk_least_entry_length(r.dir));
    EXPECT_EQ(disk_least_entry_length(std::string(255, '"')), 0u) << "no room in its buffer";
}

TEST(disk_escape, escapes_quote_and_backslash_only) {
    char out[LINE_SIZE];
    disk_escape("/a\"b\\c\td\n", out);
    EXPECT_STREQ(out, "/a\\\"b\\\\c\td\n");
    disk_escape("", out);
    EXPECT_STREQ(out, "");
    // The copy stops once more than 509 characters are written.
    std::string many(400, '\\');
    disk_escape(many, out);
    EXPECT_EQ(strlen(out), 510u);
    // An escape that would pass the buffer ends the copy before it.
    std::string semis = std::string(505, 'a') + ";;";
    disk_escape(semis, out);
    EXPECT_EQ(std::string(out), std::string(505, 'a') + "\\u003b");
    disk_escape(std::string(506, 'a') + ";", out);
    EXPECT_EQ(std::string(out), std::string(506, 'a'));
}
