// Per-thread scratch buffers allocated on first use. A plain thread_local
// array would sit in static TLS, which glibc zeroes (and so makes resident)
// in every thread when it starts, whether the thread ever uses it or not.
#pragma once

#include <cstddef>
#include <cstdlib>

#include "platform/malloc_ptr.h"

template <size_t N>
class scratch_buffer {
  public:
    // The buffer, or nullptr when no memory could be had.
    char* get() {
        if (!buf_) buf_.reset(static_cast<char*>(malloc(N)));
        return buf_.get();
    }
    static constexpr size_t size = N;

  private:
    malloc_ptr<char> buf_;
};
