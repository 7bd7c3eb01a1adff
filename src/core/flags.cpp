#include "core/flags.h"

std::atomic<bool> g_running{true};
std::atomic<bool> g_restart{false};
