// Text read a line at a time the way a fixed line buffer reads it: a piece
// runs up to and including the next '\n' but holds at most the buffer's size
// less one byte, so a longer line comes in several pieces, each handled as a
// line of its own. Pure; any thread; nothing allocates.
#pragma once

#include <cstddef>
#include <cstring>
#include <string_view>

// The line buffer of command output, /proc/net/dev and release files.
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
