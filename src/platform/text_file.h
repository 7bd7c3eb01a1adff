// Small text files (kernel files under /proc, release files) read into a
// caller's buffer (line_pieces.h reads the text a line at a time). Nothing
// here allocates; any thread may call it; no lock is taken.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string_view>

#include "platform/unique_fd.h"

class failure_log;

// A file opened for reading, closed when the object goes away.
class text_file {
  public:
    explicit text_file(const char* path);

    bool is_open() const { return fd_.valid(); }
    // Reads until buf is full or the file ends; the count read, 0 at the end
    // or on a read error.
    size_t read(std::span<char> buf);

  private:
    unique_fd fd_;
};

// Reads the file at path into buf and terminates it. A file longer than the
// room before the terminator is kept up to its last whole line that fits, so
// a parser never sees a line cut by the buffer. The text read (in buf), or
// nothing when the file cannot be opened (or buf has no room at all).
std::optional<std::string_view> text_file_read(const char* path, std::span<char> buf);

// The same, and a failed open is reported through fl as WARN "cannot open
// <path>: <reason>" (once, until an open works again). A file that does not
// exist is not reported when missing_ok: some files exist only on some hosts.
std::optional<std::string_view> text_file_read(const char* path, std::span<char> buf,
                                               failure_log& fl, bool missing_ok = false);

// Reports the outcome of opening path to fl, as above; errno holds the
// reason when opened is false.
void text_file_report(failure_log& fl, const char* path, bool opened, bool missing_ok = false);
