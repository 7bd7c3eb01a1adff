#include "listen_auth.h"

#include <cstdio>

#include "platform/clock.h"

const char* const listen_auth::k_reasons[4] = {"unsigned", "bad_signature", "replayed",
                                               "clock_skew"};

bool listen_auth::start(const listen_options& opt, std::string* error) {
    window_ = opt.auth_window;
    accept_unsigned_ = opt.accept_unsigned;
    if (opt.key_file.empty()) return true;
    std::string reason;
    if (!keys_.load(opt.key_file.c_str(), &reason)) {
        *error = "--key-file " + opt.key_file + ": " + reason;
        return false;
    }
    return true;
}

const char* listen_auth::judge(std::string_view type, std::string_view payload, double now,
                               const char** counted) {
    *counted = nullptr;
    if (!active()) return nullptr;
    auth_result r = auth_check(keys_, type, payload, now, window_);
    switch (r.verdict) {
        case auth_verdict::unsigned_packet:
            if (!accept_unsigned_) return "unsigned";
            *counted = "unsigned";
            return nullptr;
        case auth_verdict::bad_signature:
            return "bad_signature";
        case auth_verdict::no_time:
        case auth_verdict::clock_skew:
            return "clock_skew";
        case auth_verdict::ok:
            break;
    }
    if (replay_.seen(r.mac, now)) return "replayed";
    replay_.remember(r.mac, r.time, window_);
    return nullptr;
}

void listen_add_time(kv_msg& msg) {
    char stamp[64];
    snprintf(stamp, sizeof stamp, "%.3f", clock_now());
    kv_set(msg, "time", stamp);
}
