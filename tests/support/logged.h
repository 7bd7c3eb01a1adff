// Test support: what the code under test logs, and counting lines in it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "platform/log.h"

// What fn logs at level (LOG_LVL_*) and above; the level is put back after.
std::string logged(int32_t level, const std::function<void()>& fn);

// How many times what stands in text.
size_t count_of(const std::string& text, const std::string& what);
