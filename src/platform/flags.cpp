#include "platform/flags.h"

std::atomic<bool> g_running{true};
std::atomic<bool> g_restart{false};
stop_event g_stop_signal;
