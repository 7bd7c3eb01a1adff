// One file system's line of the disk report, as "df -P" prints it or as the
// agent measures it: the same row either way, so both paths make the same
// entry. Pure; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// One line of df -P, its figures in 1024-byte blocks.
struct df_row {
    std::string source;  // "/dev/sda1", "server:/export"
    long long blocks = 0;
    long long used = 0;
    long long avail = 0;
    int percent = 0;  // the capacity column's leading number; "-" gives 0
    std::string dir;  // the whole mount point, as df shows it
};

// A file system's figures as statfs gives them.
struct fs_figures {
    unsigned long frsize = 0;  // 0: bsize counts
    unsigned long bsize = 0;
    uint64_t blocks = 0;
    uint64_t bfree = 0;
    uint64_t bavail = 0;
};

// Reads one line of df -P (without its '\n'): the source, three figures,
// the capacity ("45%" or "-"), then everything after the one space that
// follows it is the mount point, spaces and all. The source is what comes
// before the first run of figures, so it may hold spaces too. False for the
// header, an error line, or any line without that shape.
bool df_parse_line(std::string_view line, df_row& out);

// The row df prints for a file system with these figures: sizes rounded up
// to whole 1024-byte blocks, the capacity rounded up, as df rounds.
df_row df_row_of(std::string_view source, std::string_view dir, const fs_figures& f);

// A name as df prints it: control characters become '?'.
std::string df_shown(std::string_view name);

// The report's key for a mount point as df shows it: the whole of it, cut
// to 255 bytes. The "mounts" and "skip_mounts" settings are matched against
// this key.
std::string_view disk_key(std::string_view shown_dir);
