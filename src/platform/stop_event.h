// A one-way stop request that a blocked thread can wait on: request() may be
// called from a signal handler or another thread; waiters poll fd().
#pragma once

#include <atomic>

#include "platform/unique_fd.h"

class stop_event {
  public:
    stop_event();
    stop_event(const stop_event&) = delete;
    stop_event& operator=(const stop_event&) = delete;

    void request();  // async-signal-safe
    bool requested() const { return flag_.load(); }
    int fd() const { return fd_.get(); }
    // Sleeps up to ms milliseconds; false when a stop was requested.
    bool sleep_ms(int ms) const;
    // Clears a request (between tests; never while a waiter runs).
    void reset();

  private:
    std::atomic<bool> flag_{false};
    unique_fd fd_;
};
