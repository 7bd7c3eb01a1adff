#include "monitors/disk/df_text.h"

#include <gtest/gtest.h>

#include <string>

TEST(df_parse_line, reads_the_whole_mount_point_after_the_capacity) {
    struct {
        const char* line;
        bool ok;
        const char* source = "";
        const char* dir = "";
        long long blocks = 0, used = 0, avail = 0;
        int percent = 0;
    } cases[] = {
        {"/dev/sda1   1000  400  600  40% /", true, "/dev/sda1", "/", 1000, 400, 600, 40},
        {"x 1 0 1 0% /media/My Disk", true, "x", "/media/My Disk", 1, 0, 1, 0},
        // Only the one space behind the capacity is df's; the rest is the name.
        {"x 1 0 1 0%  /lead and trail ", true, "x", " /lead and trail ", 1, 0, 1, 0},
        {"tmp fs   5120 0 5120 0% /a b", true, "tmp fs", "/a b", 5120, 0, 5120, 0},
        {"x 10 0 10 - /dash", true, "x", "/dash", 10, 0, 10, 0},
        {"x -4 -2 9 7% /neg", true, "x", "/neg", -4, -2, 9, 7},
        // The first run of figures decides; the name may hold figures too.
        {"x 1 2 3 4% /m 5 6 7 8% /n", true, "x", "/m 5 6 7 8% /n", 1, 2, 3, 4},
        {"9223372036854775807 1 2 3 4% /big", true, "9223372036854775807", "/big", 1, 2, 3, 4},
        {"Filesystem     1024-blocks    Used Available Capacity Mounted on", false},
        {"x 1 0 1 0%", false},
        {"x 1 0 1 0% ", false},
        {"1 0 1 0% /no-source", false},
        {"x 1 zero 1 0% /m", false},
        {"x 1 0 1 0 /m", false},
        {"x 1 0 1 %% /m", false},
        {"x +1 0 1 0% /m", false},
        {"x 99999999999999999999 0 1 0% /m", false},
        {"", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        df_row r;
        ASSERT_EQ(df_parse_line(c.line, r), c.ok);
        if (!c.ok) continue;
        EXPECT_EQ(r.source, c.source);
        EXPECT_EQ(r.dir, c.dir);
        EXPECT_EQ(r.blocks, c.blocks);
        EXPECT_EQ(r.used, c.used);
        EXPECT_EQ(r.avail, c.avail);
        EXPECT_EQ(r.percent, c.percent);
    }
}

TEST(df_row_of, figures_as_df_gives_them) {
    auto fig = [](unsigned long frsize, uint64_t blocks, uint64_t bfree, uint64_t bavail) {
        fs_figures f;
        f.bsize = 4096;
        f.frsize = frsize;
        f.blocks = blocks;
        f.bfree = bfree;
        f.bavail = bavail;
        return f;
    };
    struct {
        const char* what;
        fs_figures f;
        long long blocks, used, avail;
        int percent;
    } cases[] = {
        {"4 KB blocks, reserved space", fig(4096, 1000, 600, 550), 4000, 1600, 2200, 43},
        {"capacity rounds up", fig(4096, 1000, 999, 999), 4000, 4, 3996, 1},
        {"full", fig(4096, 10, 0, 0), 40, 40, 0, 100},
        {"nothing used or available", fig(4096, 10, 10, 0), 40, 0, 0, 0},
        {"512-byte blocks round up", fig(512, 3, 2, 1), 2, 1, 1, 50},
        {"2 MB pages", fig(2097152, 2, 2, 2), 4096, 0, 4096, 0},
        {"no frsize: bsize", fig(0, 10, 10, 10), 40, 0, 40, 0},
        {"past 2^64 bytes", fig(1 << 20, uint64_t{1} << 60, 0, 0), LLONG_MAX, LLONG_MAX, 0, 100},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        df_row r = df_row_of("/dev/x\n", "/m\tn", c.f);
        EXPECT_EQ(r.blocks, c.blocks);
        EXPECT_EQ(r.used, c.used);
        EXPECT_EQ(r.avail, c.avail);
        EXPECT_EQ(r.percent, c.percent);
        EXPECT_EQ(r.source, "/dev/x?");
        EXPECT_EQ(r.dir, "/m?n");
    }
}

TEST(disk_key, is_the_whole_shown_mount_point_cut_to_255_bytes) {
    EXPECT_EQ(disk_key("/same a"), "/same a");
    EXPECT_EQ(disk_key(df_shown("a\tb\nc\x7f"
                                "d e")),
              "a?b?c?d e");
    std::string longer = "/" + std::string(300, 'x');
    EXPECT_EQ(disk_key(longer), longer.substr(0, 255));
}
