#include "core/auth_gate.h"

#include <cinttypes>
#include <cstring>

#include "platform/clock.h"
#include "platform/log.h"
#include "protocol/auth.h"
#include "protocol/auth_replay.h"

namespace {

// Enough for every command a server sends within one window; a copy of an
// older one fails the time check anyway.
constexpr size_t k_replay_memory = 256;
constexpr int64_t k_log_gap_ms = 60000;

int32_t g_window = CFG_DEFAULT_AUTH_WINDOW;

enum reason { r_signature, r_time, r_replayed, r_skew, r_count };
constexpr const char* k_types[] = {"ACK", "CMD", "UPD"};
constexpr int k_type_count = 3;

// When each type's line for each reason was last written; 0: never.
int64_t g_logged_at[k_type_count][r_count];

auth_replay& commands_seen() {
    static auth_replay seen(k_replay_memory);
    return seen;
}

int type_index(std::string_view type) {
    for (int i = 0; i < k_type_count; i++)
        if (type == k_types[i]) return i;
    return -1;
}

void log_refused(int type, reason why, int64_t skew_s) {
    int64_t now = clock_mono_ms();
    int64_t& last = g_logged_at[type][why];
    if (last != 0 && now - last < k_log_gap_ms) return;
    last = now;
    int level = type == 1 ? LOG_LVL_WARN : LOG_LVL_INFO;
    switch (why) {
        case r_signature:
            zeb_log(level, "%s ignored: no valid signature", k_types[type]);
            break;
        case r_time:
            zeb_log(level, "%s ignored: no valid time", k_types[type]);
            break;
        case r_replayed:
            zeb_log(level, "%s ignored: replayed", k_types[type]);
            break;
        case r_skew:
            zeb_log(level, "%s ignored: time differs by %" PRId64 " s", k_types[type], skew_s);
            break;
        case r_count:
            break;
    }
}

// The key file's path as it is opened: relative to the configuration file.
std::string key_file_path(const char* file, const char* config_path) {
    if (file[0] == '/' || config_path == nullptr) return file;
    const char* slash = strrchr(config_path, '/');
    if (slash == nullptr) return file;
    return std::string(config_path, static_cast<size_t>(slash - config_path + 1)) + file;
}

}  // namespace

bool auth_start(const config& cfg, const char* config_path, std::string* error) {
    g_window = config_auth_window(cfg);
    if (cfg.auth_key_file[0] == '\0') {
        zeb_log(LOG_LVL_DEBUG, "config auth_key_file=(none)");
        return true;
    }
    std::string path = key_file_path(cfg.auth_key_file, config_path);
    std::string reason;
    if (!g_auth_keys.load(path.c_str(), &reason)) {
        *error = "auth_key_file " + path + ": " + reason;
        return false;
    }
    zeb_log(LOG_LVL_DEBUG, "config auth_key_file=%s",
            auth_key_summary(path.c_str(), g_auth_keys.count()).c_str());
    return true;
}

bool auth_gate_pass(std::string_view type, std::string_view payload) {
    const auth_keys* keys = auth_signer();
    int t = type_index(type);
    if (keys == nullptr || t < 0) return true;
    double now = clock_now();
    auth_result r = auth_check(*keys, type, payload, now, g_window);
    switch (r.verdict) {
        case auth_verdict::unsigned_packet:
        case auth_verdict::bad_signature:
            log_refused(t, r_signature, 0);
            return false;
        case auth_verdict::no_time:
            log_refused(t, r_time, 0);
            return false;
        case auth_verdict::clock_skew:
            log_refused(t, r_skew, r.skew_s);
            return false;
        case auth_verdict::ok:
            break;
    }
    if (type != "CMD") return true;
    // Remembered before the command is judged or queued: a copy is a copy
    // whether the first one ran, was not allowed or found the queue full.
    if (commands_seen().seen(r.mac, now)) {
        log_refused(t, r_replayed, 0);
        return false;
    }
    commands_seen().remember(r.mac, r.time, g_window);
    return true;
}

void auth_stop() {
    g_auth_keys.wipe();
}
