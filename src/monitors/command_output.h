// The buffer that the monitors read kernel files into before they are
// parsed (command output is read line by line instead). One per thread, kept
// between runs: a fresh 256 KB allocation per run is a fresh mapping whose
// pages fault in anew every time. Only the pages that the text reaches
// become resident.
#pragma once

#include <cstddef>
#include <span>

#include "platform/scratch.h"

// Text past this is not read.
constexpr size_t MONITOR_OUTPUT_CAP = 256 * 1024;

// The calling thread's buffer of MONITOR_OUTPUT_CAP bytes, or an empty one
// when no memory could be had.
inline std::span<char> monitor_output_buffer() {
    thread_local scratch_buffer<MONITOR_OUTPUT_CAP> t_output;
    char* p = t_output.get();
    return p != nullptr ? std::span<char>(p, MONITOR_OUTPUT_CAP) : std::span<char>();
}
