#include "platform/text_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/failure_log.h"

text_file::text_file(const char* path) : fd_(open(path, O_RDONLY | O_CLOEXEC)) {}

size_t text_file::read(std::span<char> buf) {
    size_t got = 0;
    // Kernel files hand out their text a page or a record at a time.
    while (fd_.valid() && got < buf.size()) {
        ssize_t n = ::read(fd_.get(), buf.data() + got, buf.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<size_t>(n);
    }
    return got;
}

std::optional<std::string_view> text_file_read(const char* path, std::span<char> buf) {
    if (buf.empty()) {
        errno = EINVAL;  // no room even for the terminator
        return std::nullopt;
    }
    text_file f(path);
    if (!f.is_open()) return std::nullopt;
    std::span<char> room = buf.first(buf.size() - 1);
    size_t len = f.read(room);
    if (len == room.size()) {
        char probe;
        if (f.read({&probe, 1}) == 1) {
            size_t nl = std::string_view(room.data(), len).rfind('\n');
            len = nl != std::string_view::npos ? nl + 1 : 0;
        }
    }
    buf[len] = '\0';
    return std::string_view(buf.data(), len);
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

std::optional<std::string_view> text_file_read(const char* path, std::span<char> buf,
                                               failure_log& fl, bool missing_ok) {
    std::optional<std::string_view> text = text_file_read(path, buf);
    text_file_report(fl, path, text.has_value(), missing_ok);
    return text;
}
