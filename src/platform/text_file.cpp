#include "platform/text_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/failure_log.h"

text_file::text_file(const char* path) {
    fd_ = open(path, O_RDONLY | O_CLOEXEC);
}

text_file::~text_file() {
    if (fd_ >= 0) close(fd_);
}

size_t text_file::read(char* buf, size_t cap) {
    size_t got = 0;
    // Kernel files hand out their text a page or a record at a time.
    while (fd_ >= 0 && got < cap) {
        ssize_t n = ::read(fd_, buf + got, cap - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<size_t>(n);
    }
    return got;
}

long text_file_read(const char* path, char* buf, size_t cap) {
    text_file f(path);
    if (!f.is_open()) return -1;
    size_t len = f.read(buf, cap - 1);
    if (len == cap - 1) {
        char probe;
        if (f.read(&probe, 1) == 1) {
            const char* nl = static_cast<const char*>(memrchr(buf, '\n', len));
            len = nl != nullptr ? static_cast<size_t>(nl - buf) + 1 : 0;
        }
    }
    buf[len] = '\0';
    return static_cast<long>(len);
}

void text_file_report(failure_log& fl, const char* path, bool opened, bool missing_ok) {
    if (opened) {
        fl.worked();
        return;
    }
    int err = errno;
    if (missing_ok && err == ENOENT) return;
    fl.failed("cannot open %s: %s", path, strerror(err));
}

long text_file_read(const char* path, char* buf, size_t cap, failure_log& fl, bool missing_ok) {
    long len = text_file_read(path, buf, cap);
    text_file_report(fl, path, len >= 0, missing_ok);
    return len;
}

bool line_reader::next(char* buf, size_t size) {
    if (p_ >= end_) return false;
    size_t room = size - 1;
    size_t left = static_cast<size_t>(end_ - p_);
    size_t scan = left < room ? left : room;
    const char* nl = static_cast<const char*>(memchr(p_, '\n', scan));
    size_t n = nl != nullptr ? static_cast<size_t>(nl - p_) + 1 : scan;
    memcpy(buf, p_, n);
    buf[n] = '\0';
    p_ += n;
    return true;
}
