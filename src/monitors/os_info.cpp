#include "monitors/os_info.h"

#include <sys/utsname.h>

#include <cstring>

#include "monitors/command_output.h"
#include "monitors/monitors.h"
#include "monitors/report_keys.h"
#include "platform/failure_log.h"
#include "platform/line_pieces.h"
#include "platform/log.h"
#include "platform/text_file.h"
#include "platform/version.h"
#include "protocol/report_builder.h"

namespace {

const char* distro_key(const char* key) {
    static constexpr struct {
        const char* line_key;
        const char* report_key;
    } k_map[] = {
        {"PRETTY_NAME", "distro_pretty_name"},
        {"NAME", "distro_name"},
        {"VERSION_ID", "distro_version_id"},
        {"ID", "distro_id"},
    };
    for (const auto& m : k_map)
        if (strcmp(key, m.line_key) == 0) return m.report_key;
    return nullptr;
}

bool is_quote(char ch) {
    return ch == '"' || ch == '\'';
}

}  // namespace

void os_info_parse_release(std::string_view text, report_builder& b) {
    line_reader lines(text);
    char line[LINE_SIZE];
    while (lines.next(line)) {
        char* eq = strchr(line, '=');
        if (eq == nullptr || line[0] == '#') continue;
        *eq = '\0';
        char* value = eq + 1;
        size_t n = strlen(value);
        while (n > 0 && (value[n - 1] == '\n' || value[n - 1] == '\r' || is_quote(value[n - 1])))
            value[--n] = '\0';
        if (is_quote(value[0])) value++;
        const char* key = distro_key(line);
        if (key != nullptr && b.fits(1)) kv_set_text(b.msg(), key, value);
    }
}

void os_info_fill_report(kv_msg& msg, const struct utsname* u, const char* owner,
                         std::optional<std::string_view> release) {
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
    if (release) os_info_parse_release(*release, b);
}

void plugin_os_info(conn& c, const config& cfg) {
    struct utsname u;
    bool have_uname = uname(&u) == 0;
    // The second file is a fallback only: the two are never combined.
    constexpr size_t k_release_cap = 16384;
    static failure_log open_failure;
    std::span<char> buf = monitor_output_buffer();
    std::optional<std::string_view> release;
    if (!buf.empty()) {
        std::span<char> room = buf.first(k_release_cap);
        release = text_file_read("/etc/os-release", room, open_failure, true);
        if (!release) release = text_file_read("/etc/lsb-release", room, open_failure, true);
    }

    static kv_msg msg;  // main thread only
    os_info_fill_report(msg, have_uname ? &u : nullptr, cfg.owner, release);
    conn_send(c, "PLG", msg);
    zeb_log(LOG_LVL_INFO, "sent os_info");
}
