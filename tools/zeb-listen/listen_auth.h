// zeb-listen's side of signed packets (--key-file): every datagram is
// checked as the agent checks what it receives, with a replay memory for
// every type, and what the receiver sends is signed. Main thread only.
#pragma once

#include <string>
#include <string_view>

#include "listen_options.h"
#include "protocol/auth.h"
#include "protocol/auth_replay.h"
#include "protocol/kv_msg.h"

class prom_store;

class listen_auth {
  public:
    // At most this many macs remembered, the oldest forgotten first.
    static constexpr size_t k_replay_memory = 1000000;

    listen_auth() : replay_(k_replay_memory) {}

    // Reads opt's key file, when there is one. False with *error =
    // "--key-file PATH: REASON".
    bool start(const listen_options& opt, std::string* error);
    bool active() const { return keys_.count() > 0; }
    const auth_keys* signer() const { return active() ? &keys_ : nullptr; }

    // The reason ("unsigned", "bad_signature", "replayed", "clock_skew") a
    // datagram of type with this payload text is refused at the wall-clock
    // time now, or nullptr when it passes. *counted is the reason it is
    // counted under even though it passes (an unsigned one with
    // --accept-unsigned), or nullptr.
    const char* judge(std::string_view type, std::string_view payload, double now,
                      const char** counted);

    // The four reasons, for the metrics to show from the start.
    static const char* const k_reasons[4];

  private:
    auth_keys keys_;
    int32_t window_ = AUTH_DEFAULT_WINDOW;
    bool accept_unsigned_ = false;
    auth_replay replay_;
};

// Adds "time" = the wall-clock time now ("%.3f") to msg: a signed packet
// counts only with one.
void listen_add_time(kv_msg& msg);
