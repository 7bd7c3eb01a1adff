// Signed packets: the shared keys, HMAC-SHA-256 from libsodium, and the
// check of a received payload. With a key, every packet ends with the pair
// "mac" = 64 lowercase hex digits of HMAC-SHA-256(first key, TYPE ":" TEXT),
// TEXT being the payload text before the final ";mac=", and a packet counts
// only when its mac is valid under one of the keys and its one "time" pair
// lies within the window of the receiver's clock.
//
// Keys live only in secret_pages (never dumped, wiped on release); they are
// never logged or shown. A key set is written on the main thread at
// start-up and only read afterwards, from any thread, without a lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "platform/secret_pages.h"

constexpr int AUTH_MAX_KEYS = 2;
constexpr size_t AUTH_KEY_MIN = 32;         // bytes of one key
constexpr size_t AUTH_KEY_FILE_MAX = 4096;  // bytes of the whole file
constexpr size_t AUTH_MAC_SIZE = 32;
constexpr size_t AUTH_MAC_HEX = 2 * AUTH_MAC_SIZE;
// What signing adds to a payload text: ";mac=" and the hex digits.
constexpr size_t AUTH_TRAILER = 5 + AUTH_MAC_HEX;
constexpr int32_t AUTH_DEFAULT_WINDOW = 60;

struct auth_mac {
    uint8_t bytes[AUTH_MAC_SIZE];
};

class auth_keys {
  public:
    // Reads a key file: a regular file that neither group nor others may
    // read or write, at most 4096 bytes, one or two keys of at least 32
    // bytes, one a line (trailing spaces, tabs and CRs are not part of a
    // key; blank lines are skipped). The bytes go with read(2) straight
    // into secret pages and stay there, nowhere else. False with *reason
    // ("No such file or directory", "key on line 2 is shorter than 32
    // bytes", ...) when the file cannot be used; then no key is held.
    bool load(const char* path, std::string* reason);

    // Forgets and wipes every key.
    void wipe();

    int count() const { return count_; }
    std::span<const uint8_t> key(int i) const { return {pages_.data() + start_[i], len_[i]}; }

  private:
    bool parse(size_t len, std::string* reason);

    secret_pages pages_;
    size_t start_[AUTH_MAX_KEYS] = {0, 0};
    size_t len_[AUTH_MAX_KEYS] = {0, 0};
    int count_ = 0;
};

// The agent's own keys, loaded at start-up when "auth_key_file" is set.
extern auth_keys g_auth_keys;

// The keys that sign what the agent sends, or nullptr when it has none.
inline const auth_keys* auth_signer() {
    return g_auth_keys.count() > 0 ? &g_auth_keys : nullptr;
}

// HMAC-SHA-256 under key of a followed by b. Any thread.
void auth_hmac_sha256(std::span<const uint8_t> key, std::string_view a, std::string_view b,
                      auth_mac* out);

// The "mac" value of a packet: lowercase hex of the first key's HMAC over
// type ":" text, and its terminator. Any thread; allocates nothing.
void auth_sign(const auth_keys& keys, std::string_view type, std::string_view text,
               char (&hex)[AUTH_MAC_HEX + 1]);

enum class auth_verdict {
    ok,
    unsigned_packet,  // no ";mac=" in the payload
    bad_signature,    // a "mac" that is malformed or valid under no key
    no_time,          // signed, but not exactly one "time" pair holding a number
    clock_skew,       // "time" further from the receiver's clock than the window
};

struct auth_result {
    auth_verdict verdict = auth_verdict::unsigned_packet;
    int64_t skew_s = 0;  // clock_skew: the difference in whole seconds
    double time = 0;     // from no_time on: the packet's "time"
    auth_mac mac{};      // from bad_signature on: the mac as sent
};

// Judges a received payload of the given type against the keys, at the
// receiver's wall-clock time now, with window seconds allowed either way.
// The payload ends at its first zero byte, as the decoder reads it. Macs
// are compared in constant time, against every key. Pure; any thread.
auth_result auth_check(const auth_keys& keys, std::string_view type, std::string_view payload,
                       double now, int32_t window);

// "(1 key)" / "(2 keys)": how a key file is shown, never its content.
std::string auth_key_summary(const char* path, int count);
