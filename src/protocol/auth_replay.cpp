#include "protocol/auth_replay.h"

void auth_replay::forget_expired(double now) {
    // Oldest first: an entry behind one that has not expired waits its turn,
    // which only keeps it a little longer.
    while (!order_.empty() && order_.front().until < now) {
        known_.erase(known_.find(order_.front().mac));
        order_.pop_front();
    }
}

bool auth_replay::seen(const auth_mac& mac, double now) {
    forget_expired(now);
    return known_.find(mac) != known_.end();
}

void auth_replay::remember(const auth_mac& mac, double packet_time, int32_t window) {
    if (capacity_ == 0) return;
    while (order_.size() >= capacity_) {
        known_.erase(known_.find(order_.front().mac));
        order_.pop_front();
    }
    order_.push_back({mac, packet_time + window});
    known_.insert(mac);
}
