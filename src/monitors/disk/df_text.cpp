#include "monitors/disk/df_text.h"

#include <climits>

#include "protocol/numbers.h"

namespace {

bool to_figure(std::string_view s, long long& out) {
    int64_t v;
    if (number_int64(s, &v) != NUMBER_OK) return false;
    out = v;
    return true;
}

// "45%" or "-"; the percent is its number.
bool to_capacity(std::string_view s, int& out) {
    if (s == "-") {
        out = 0;
        return true;
    }
    long long v;
    if (s.size() < 2 || s.back() != '%' || !to_figure(s.substr(0, s.size() - 1), v) ||
        v < INT_MIN || v > INT_MAX)
        return false;
    out = static_cast<int>(v);
    return true;
}

struct word {
    size_t start = 0, end = 0;
};

// Blocks of frsize bytes in 1024-byte blocks, rounded up as df rounds.
long long to_kib(__int128 blocks, unsigned long frsize) {
    __int128 bytes = blocks * static_cast<__int128>(frsize);
    __int128 k = bytes >= 0 ? (bytes + 1023) / 1024 : -((-bytes) / 1024);
    if (k > LLONG_MAX) return LLONG_MAX;
    if (k < LLONG_MIN) return LLONG_MIN;
    return static_cast<long long>(k);
}

}  // namespace

bool df_parse_line(std::string_view line, df_row& out) {
    // The last five words seen; w[4] the newest. The first match of
    // figure, figure, figure, capacity after at least one word wins.
    word w[5];
    size_t seen = 0;
    size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && line[i] == ' ') ++i;
        if (i == line.size()) break;
        size_t start = i;
        while (i < line.size() && line[i] != ' ') ++i;
        for (int k = 0; k < 4; ++k) w[k] = w[k + 1];
        w[4] = {start, i};
        if (++seen < 5) continue;
        auto text = [&](const word& x) { return line.substr(x.start, x.end - x.start); };
        long long blocks, used, avail;
        int percent;
        if (!to_figure(text(w[1]), blocks) || !to_figure(text(w[2]), used) ||
            !to_figure(text(w[3]), avail) || !to_capacity(text(w[4]), percent))
            continue;
        // The mount point: all after the one space behind the capacity.
        if (i + 1 >= line.size()) return false;
        out.source.assign(line.substr(0, w[0].end));
        out.blocks = blocks;
        out.used = used;
        out.avail = avail;
        out.percent = percent;
        out.dir.assign(line.substr(i + 1));
        return true;
    }
    return false;
}

df_row df_row_of(std::string_view source, std::string_view dir, const fs_figures& f) {
    unsigned long frsize = f.frsize != 0 ? f.frsize : f.bsize;
    __int128 blocks = f.blocks;
    __int128 used = blocks - static_cast<__int128>(f.bfree);
    __int128 avail = f.bavail;
    df_row r;
    r.source = df_shown(source);
    r.blocks = to_kib(blocks, frsize);
    r.used = to_kib(used, frsize);
    r.avail = to_kib(avail, frsize);
    __int128 total = used + avail;
    if (total > 0) {
        // Rounded up, so that a file system with one block in use never
        // shows 0%.
        __int128 u100 = used * 100;
        __int128 pct = u100 / total;
        if (u100 % total != 0 && u100 > 0) ++pct;
        r.percent = static_cast<int>(pct);
    }
    r.dir = df_shown(dir);
    return r;
}

std::string df_shown(std::string_view name) {
    std::string out(name);
    for (char& c : out)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
    return out;
}

std::string_view disk_key(std::string_view shown_dir) {
    return shown_dir.substr(0, 255);
}
