// The monitors against the real programs they start: df, ping and check
// plug-ins, in process and through the agent binary.
#include <gtest/gtest.h>

#include <atomic>

#include "core/flags.h"

// The agent defines its run flags in its entry point, which the test program
// does not link; weak, so that a definition elsewhere takes precedence.
__attribute__((weak)) std::atomic<bool> g_running{true};
__attribute__((weak)) std::atomic<bool> g_restart{false};
