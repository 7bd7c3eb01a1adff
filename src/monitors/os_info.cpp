#include "monitors/os_info.h"

#include <sys/utsname.h>

#include <algorithm>
#include <cstring>
#include <span>

#include "monitors/command_output.h"
#include "monitors/monitors.h"
#include "monitors/report_keys.h"
#include "platform/failure_log.h"
#include "platform/line_pieces.h"
#include "platform/log.h"
#include "platform/text_cut.h"
#include "platform/text_file.h"
#include "platform/version.h"
#include "protocol/report_builder.h"

namespace {

struct key_map {
    std::string_view line_key;
    const char* report_key;
};

constexpr key_map k_os_release_keys[] = {
    {"PRETTY_NAME", "distro_pretty_name"},
    {"NAME", "distro_name"},
    {"VERSION_ID", "distro_version_id"},
    {"ID", "distro_id"},
};
constexpr key_map k_lsb_release_keys[] = {
    {"DISTRIB_ID", "distro_id"},
    {"DISTRIB_RELEASE", "distro_version_id"},
    {"DISTRIB_DESCRIPTION", "distro_pretty_name"},
};

const char* distro_key(std::span<const key_map> map, std::string_view key) {
    for (const auto& m : map)
        if (key == m.line_key) return m.report_key;
    return nullptr;
}

// What a backslash keeps from its shell meaning inside double quotes;
// before anything else there it is a character of its own.
bool is_escapable(char ch) {
    return ch == '"' || ch == '\\' || ch == '`' || ch == '$';
}

// The value of an assignment as the shell reads it: single quotes keep
// everything up to the next one, double quotes undo \" \\ \` \$, outside
// quotes a backslash keeps the next character. A quote left open runs to
// the end of the line. Written into field, cut as any fixed field is; the
// length kept.
size_t release_value(std::string_view raw, std::span<char> field) {
    size_t n = 0;
    field[0] = '\0';
    auto put = [&](std::string_view run) { n += text_cut(field.subspan(n), run); };
    char quote = '\0';
    size_t i = 0;
    while (i < raw.size()) {
        size_t stop = quote == '\''  ? raw.find('\'', i)
                      : quote == '"' ? raw.find_first_of("\"\\", i)
                                     : raw.find_first_of("\"'\\", i);
        put(raw.substr(i, stop - i));
        if (stop == std::string_view::npos) break;
        char ch = raw[stop];
        i = stop + 1;
        if (ch != '\\')
            quote = quote == '\0' ? ch : '\0';
        else if (i < raw.size() && (quote == '\0' || is_escapable(raw[i])))
            put(raw.substr(i++, 1));
        else
            put("\\");
    }
    return n;
}

}  // namespace

void os_info_parse_release(std::string_view text, release_kind kind, report_builder& b) {
    std::span<const key_map> map = kind == release_kind::lsb_release
                                       ? std::span<const key_map>(k_lsb_release_keys)
                                       : std::span<const key_map>(k_os_release_keys);
    while (!text.empty()) {
        std::string_view line = line_take(text);
        size_t eq = line.find('=');
        if (eq == std::string_view::npos || line[0] == '#') continue;
        const char* key = distro_key(map, line.substr(0, eq));
        if (key == nullptr) continue;
        char value[KV_VALUE_SIZE];
        size_t n = release_value(line.substr(eq + 1), value);
        if (b.fits(1)) kv_set_text(b.msg(), key, std::string_view(value, n));
    }
}

void os_info_fill_report(kv_msg& msg, const struct utsname* u, const char* owner,
                         std::optional<release_text> release) {
    // The agent's own pairs always fit: only release lines can be left out.
    report_builder b(msg);
    b.fits(8);
    kv_set(msg, "plugin", k_plugin_os_info);
    if (u != nullptr) {
        kv_set_text(msg, "system", u->sysname);
        kv_set_text(msg, "node", u->nodename);
        kv_set_text(msg, "release", u->release);
        kv_set_text(msg, "machine", u->machine);
    }
    kv_set(msg, "zeb_version", k_zeb_version);
    kv_set(msg, "zeb_type", "dizu-c");
    if (owner[0] != '\0') kv_set(msg, "owner", owner);
    if (release) os_info_parse_release(release->text, release->kind, b);
}

namespace {

// The first release file that opens: each is only a fallback for the one
// before it, never combined with it.
std::optional<release_text> os_info_read_release(std::span<char> room) {
    static constexpr struct {
        const char* path;
        release_kind kind;
    } k_files[] = {
        {"/etc/os-release", release_kind::os_release},
        {"/usr/lib/os-release", release_kind::os_release},
        {"/etc/lsb-release", release_kind::lsb_release},
    };
    static failure_log open_failure;
    if (room.empty()) return std::nullopt;
    for (const auto& f : k_files)
        if (auto text = text_file_read(f.path, room, open_failure, true))
            return release_text{*text, f.kind};
    return std::nullopt;
}

}  // namespace

void plugin_os_info(conn& c, const config& cfg) {
    struct utsname u;
    bool have_uname = uname(&u) == 0;
    constexpr size_t k_release_cap = 16384;
    std::span<char> buf = monitor_output_buffer();
    std::optional<release_text> release =
        os_info_read_release(buf.first(std::min(buf.size(), k_release_cap)));

    static kv_msg msg;  // main thread only
    os_info_fill_report(msg, have_uname ? &u : nullptr, cfg.owner, release);
    conn_send(c, "PLG", msg);
    zeb_log(LOG_LVL_INFO, "sent os_info");
}
