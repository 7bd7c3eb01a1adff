// The buffer that df's and ping's standard output is read into before it is
// parsed. One per thread, kept between runs: a fresh 256 KB allocation per
// run is a fresh mapping whose pages fault in anew every time. Only the
// pages that output reaches become resident.
#pragma once

#include <cstddef>

#include "platform/scratch.h"

// Output past this is not read: a machine with thousands of mounts loses the
// lines beyond it, which could not fit a report anyway, and a ping of
// thousands of requests loses its summary and reports the host unreachable.
constexpr size_t MONITOR_OUTPUT_CAP = 256 * 1024;

// The calling thread's buffer of MONITOR_OUTPUT_CAP bytes, or nullptr when
// no memory could be had.
inline char* monitor_output_buffer() {
    thread_local scratch_buffer<MONITOR_OUTPUT_CAP> t_output;
    return t_output.get();
}
