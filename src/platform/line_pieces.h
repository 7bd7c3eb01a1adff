// Text read a line at a time the way a fixed line buffer reads it: a piece
// runs up to and including the next '\n' but holds at most the buffer's size
// less one byte, so a longer line comes in several pieces, each handled as a
// line of its own; or read in whole lines. Pure; any thread; nothing
// allocates.
#pragma once

#include <cstddef>
#include <cstring>
#include <string_view>

// The line buffer of command output and /proc/net/dev.
constexpr size_t LINE_SIZE = 512;
// The line buffer of /proc/stat, /proc/cpuinfo, /proc/meminfo and arcstats.
constexpr size_t LINE_SIZE_SHORT = 256;

// The length of the piece at the front of text when room bytes are left for
// it: up to and including the first '\n', at most room.
inline size_t line_piece_length(std::string_view text, size_t room) {
    std::string_view scan = text.substr(0, room);
    size_t nl = scan.find('\n');
    return nl == std::string_view::npos ? scan.size() : nl + 1;
}

// Hands out the pieces of a text held in memory.
class line_reader {
  public:
    explicit line_reader(std::string_view text) : rest_(text) {}
    // Copies the next piece into buf and terminates it; false when the text
    // is used up.
    template <size_t N>
    bool next(char (&buf)[N]) {
        static_assert(N >= 2, "a piece holds at least one byte");
        if (rest_.empty()) return false;
        size_t n = line_piece_length(rest_, N - 1);
        memcpy(buf, rest_.data(), n);
        buf[n] = '\0';
        rest_.remove_prefix(n);
        return true;
    }

  private:
    std::string_view rest_;
};

// The whole line at the front of text, without its '\n' and a '\r' before
// it (CRLF text); text moves past it.
inline std::string_view line_take(std::string_view& text) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return line;
}
