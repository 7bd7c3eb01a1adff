// The macs of signed packets accepted lately, so that a copy sent again
// within the window is refused. Bounded: at most `capacity` macs, the oldest
// forgotten first, and each forgotten anyway once its packet's time has left
// the window (a copy would then fail the time check). One thread; it
// allocates as macs are added, up to the bound.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <unordered_set>

#include "protocol/auth.h"

class auth_replay {
  public:
    explicit auth_replay(size_t capacity) : capacity_(capacity) {}

    // True when mac was accepted before and is still remembered at the
    // wall-clock time now.
    bool seen(const auth_mac& mac, double now);
    // Remembers mac, whose packet carried "time" = packet_time, until
    // packet_time + window has passed.
    void remember(const auth_mac& mac, double packet_time, int32_t window);

    size_t size() const { return order_.size(); }

  private:
    struct entry {
        auth_mac mac;
        double until;
    };
    struct mac_hash {
        // A mac that was accepted is an HMAC output: its bytes are already
        // uniform, and nobody without the key can pick them.
        size_t operator()(const auth_mac& m) const {
            size_t h;
            memcpy(&h, m.bytes, sizeof h);
            return h;
        }
    };
    struct mac_equal {
        bool operator()(const auth_mac& a, const auth_mac& b) const {
            return memcmp(a.bytes, b.bytes, sizeof a.bytes) == 0;
        }
    };
    void forget_expired(double now);

    size_t capacity_;
    std::deque<entry> order_;
    std::unordered_multiset<auth_mac, mac_hash, mac_equal> known_;
};
