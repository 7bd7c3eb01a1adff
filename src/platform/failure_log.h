// A failure that is logged once: the first time it happens, and again only
// after the operation has worked in between. So a descriptor limit or a
// missing program shows in the log without a line on every pass. Either
// thread may call it (the state is one atomic flag); it takes no lock and
// allocates nothing. Each place that can fail keeps its own, usually as a
// static beside the call.
#pragma once

#include <atomic>

class failure_log {
  public:
    // Logs WARN with the formatted text when this is the first failure since
    // the last success (or since the start).
    void failed(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
    // The operation worked: its next failure is logged again.
    void worked() { failing_.store(false, std::memory_order_relaxed); }
    bool failing() const { return failing_.load(std::memory_order_relaxed); }

  private:
    std::atomic<bool> failing_{false};
};
