/*
 * Captures standard error around one call while g_log_level is changed, and counts occurrences of
 * a text.
 */
#include "support/logged.h"

#include <gtest/gtest.h>

std::string logged(int32_t level, const std::function<void()>& fn) {
    int32_t saved = g_log_level;
    g_log_level = level;
    testing::internal::CaptureStderr();
    fn();
    std::string out = testing::internal::GetCapturedStderr();
    g_log_level = saved;
    return out;
}

size_t count_of(const std::string& text, const std::string& what) {
    size_t n = 0;
    // Moves on by one character, so overlaps count: "aa" is found twice in "aaa".
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
    return n;
}
