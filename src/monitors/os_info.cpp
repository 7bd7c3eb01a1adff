#include "monitors/os_info.h"

#include <sys/utsname.h>

#include <cstring>

#include "core/log.h"
#include "monitors/monitors.h"
#include "platform/text_file.h"

namespace {

constexpr size_t k_piece = 512;  // lines of up to 511 bytes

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

void os_info_parse_release(const char* text, size_t len, kv_msg& msg) {
    line_reader lines(text, len);
    char line[k_piece];
    while (lines.next(line, sizeof line)) {
        char* eq = strchr(line, '=');
        if (eq == nullptr || line[0] == '#') continue;
        *eq = '\0';
        char* value = eq + 1;
        size_t n = strlen(value);
        while (n > 0 && (value[n - 1] == '\n' || value[n - 1] == '\r' || is_quote(value[n - 1])))
            value[--n] = '\0';
        if (is_quote(value[0])) value++;
        const char* key = distro_key(line);
        if (key != nullptr) kv_set(msg, key, value);
    }
}

void os_info_fill_report(kv_msg& msg, const struct utsname* u, const char* owner,
                         const char* release, size_t release_len) {
    msg.count = 0;
    kv_set(msg, "plugin", "os_info");
    if (u != nullptr) {
        kv_set(msg, "system", u->sysname);
        kv_set(msg, "node", u->nodename);
        kv_set(msg, "release", u->release);
        kv_set(msg, "machine", u->machine);
    }
    kv_set(msg, "zeb_version", "5.2.4");
    kv_set(msg, "zeb_type", "dizu-c");
    if (owner[0] != '\0') kv_set(msg, "owner", owner);
    if (release != nullptr) os_info_parse_release(release, release_len, msg);
}

void plugin_os_info(conn& c, const config& cfg) {
    struct utsname u;
    bool have_uname = uname(&u) == 0;
    // The second file is a fallback only: the two are never combined.
    char text[16384];
    long len = text_file_read("/etc/os-release", text, sizeof text);
    if (len < 0) len = text_file_read("/etc/lsb-release", text, sizeof text);

    kv_msg msg;
    os_info_fill_report(msg, have_uname ? &u : nullptr, cfg.owner, len >= 0 ? text : nullptr,
                        len >= 0 ? static_cast<size_t>(len) : 0);
    conn_send(c, "PLG", msg);
    zeb_log(LOG_LVL_INFO, "sent os_info");
}
