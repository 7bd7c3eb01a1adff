// Small text files (kernel files under /proc, release files) read into a
// caller's buffer, and the line pieces of a text held in memory. Nothing here
// allocates; any thread may call it; no lock is taken.
#pragma once

#include <cstddef>

class failure_log;

// An open file descriptor, closed when the object goes away.
class text_file {
  public:
    explicit text_file(const char* path);
    ~text_file();
    text_file(const text_file&) = delete;
    text_file& operator=(const text_file&) = delete;

    bool is_open() const { return fd_ >= 0; }
    // Reads until cap bytes have come or the file ends; the count read, 0 at
    // the end or on a read error.
    size_t read(char* buf, size_t cap);

  private:
    int fd_ = -1;
};

// Reads the file at path into buf (cap bytes, cap >= 2) and terminates it.
// A file longer than cap - 1 bytes is kept up to its last whole line that
// fits, so a parser never sees a line cut by the buffer. The length, or -1
// when the file cannot be opened.
long text_file_read(const char* path, char* buf, size_t cap);

// The same, and a failed open is reported through fl as WARN "cannot open
// <path>: <reason>" (once, until an open works again). A file that does not
// exist is not reported when missing_ok: some files exist only on some hosts.
long text_file_read(const char* path, char* buf, size_t cap, failure_log& fl,
                    bool missing_ok = false);

// Reports the outcome of opening path to fl, as above; errno holds the
// reason when opened is false.
void text_file_report(failure_log& fl, const char* path, bool opened, bool missing_ok = false);

// Hands out the pieces of a text the way a line read into a fixed buffer
// does: each piece runs up to and including the next '\n', but holds at most
// size - 1 bytes, so a longer line comes in several pieces.
class line_reader {
  public:
    line_reader(const char* text, size_t len) : p_(text), end_(text + len) {}
    // Copies the next piece into buf (size bytes, size >= 2) and terminates
    // it; false when the text is used up.
    bool next(char* buf, size_t size);

  private:
    const char* p_;
    const char* end_;
};
