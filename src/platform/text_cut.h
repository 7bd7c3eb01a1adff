// The one rule for text that goes into a fixed field: it is cut to the
// field's size less one byte, without a message, and always terminated.
// Pure; any thread; allocates nothing.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <span>
#include <string_view>

// Copies text into field and terminates it; returns the length kept. An
// empty field is left alone.
inline size_t text_cut(std::span<char> field, std::string_view text) {
    if (field.empty()) return 0;
    size_t n = std::min(text.size(), field.size() - 1);
    if (n > 0) memcpy(field.data(), text.data(), n);
    field[n] = '\0';
    return n;
}

// The same for terminated text, read no further than what the field keeps.
inline size_t text_cut(std::span<char> field, const char* text) {
    if (field.empty()) return 0;
    return text_cut(field, std::string_view(text, strnlen(text, field.size() - 1)));
}
