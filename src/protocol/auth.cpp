#include "protocol/auth.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sodium.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "platform/unique_fd.h"
#include "protocol/numbers.h"

auth_keys g_auth_keys;

namespace {

// libsodium is opened on first use, not linked: a process without a key
// never maps it, and one with a key maps it once, before its first key is
// read. sodium.h gives the types only; every call goes through here.
struct sodium_api {
    decltype(&crypto_auth_hmacsha256_init) init;
    decltype(&crypto_auth_hmacsha256_update) update;
    decltype(&crypto_auth_hmacsha256_final) final;
    decltype(&crypto_verify_32) verify_32;
};

// The functions, or nullptr with *reason when the library cannot be used.
// Any thread: the first call loads, under the static's own guard.
const sodium_api* sodium(std::string* reason = nullptr) {
    static std::string error;
    static const sodium_api* api = []() -> const sodium_api* {
        static sodium_api s;
        void* lib = dlopen(ZEB_SODIUM_SONAME, RTLD_NOW | RTLD_LOCAL);
        if (lib == nullptr) {
            const char* e = dlerror();
            error = e != nullptr ? e : "cannot be loaded";
            return nullptr;
        }
        // The handle stays open for the process's life.
        s.init = reinterpret_cast<decltype(s.init)>(dlsym(lib, "crypto_auth_hmacsha256_init"));
        s.update =
            reinterpret_cast<decltype(s.update)>(dlsym(lib, "crypto_auth_hmacsha256_update"));
        s.final = reinterpret_cast<decltype(s.final)>(dlsym(lib, "crypto_auth_hmacsha256_final"));
        s.verify_32 = reinterpret_cast<decltype(s.verify_32)>(dlsym(lib, "crypto_verify_32"));
        if (!s.init || !s.update || !s.final || !s.verify_32) {
            error = std::string(ZEB_SODIUM_SONAME) + " lacks HMAC-SHA-256";
            return nullptr;
        }
        return &s;
    }();
    if (api == nullptr && reason != nullptr) *reason = error;
    return api;
}

bool is_trailing_blank(uint8_t c) {
    return c == ' ' || c == '\t' || c == '\r';
}

// Leading blanks are not part of a key or value, as the decoder reads them.
std::string_view skip_blanks(std::string_view s) {
    size_t start = s.find_first_not_of(' ');
    return s.substr(start == std::string_view::npos ? s.size() : start);
}

// The one "time" of a signed text, read by the decoder's rules: pieces
// between ';', the first '=' splitting key from value. False unless there
// is exactly one and it is a number.
bool signed_time(std::string_view text, double* out) {
    int found = 0;
    double t = 0;
    bool valid = false;
    while (!text.empty()) {
        size_t semi = text.find(';');
        std::string_view piece = text.substr(0, semi);
        text.remove_prefix(semi == std::string_view::npos ? text.size() : semi + 1);
        size_t eq = piece.find('=');
        if (eq == std::string_view::npos || skip_blanks(piece.substr(0, eq)) != "time") continue;
        found++;
        valid = number_double(skip_blanks(piece.substr(eq + 1)), &t) == NUMBER_OK;
    }
    if (found != 1 || !valid) return false;
    *out = t;
    return true;
}

bool is_lower_hex(std::string_view s) {
    for (char c : s)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

}  // namespace

bool auth_keys::load(const char* path, std::string* reason) {
    wipe();
    std::string why;
    if (sodium(&why) == nullptr) {
        *reason = "cannot load libsodium: " + why;
        return false;
    }
    unique_fd f(open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (!f.valid()) {
        *reason = strerror(errno);
        return false;
    }
    struct stat st;
    if (fstat(f.get(), &st) != 0) {
        *reason = strerror(errno);
        return false;
    }
    if (!S_ISREG(st.st_mode)) {
        *reason = "not a regular file";
        return false;
    }
    if ((st.st_mode & (S_IRGRP | S_IWGRP | S_IROTH | S_IWOTH)) != 0) {
        char text[96];
        snprintf(text, sizeof text, "group or others may read or write it (mode %04o)",
                 static_cast<unsigned>(st.st_mode & 07777));
        *reason = text;
        return false;
    }
    if (st.st_size > static_cast<off_t>(AUTH_KEY_FILE_MAX)) {
        *reason = "larger than " + std::to_string(AUTH_KEY_FILE_MAX) + " bytes";
        return false;
    }
    // One byte more than allowed: a file that grew after fstat is noticed.
    if (!pages_.allocate(AUTH_KEY_FILE_MAX + 1)) {
        *reason = std::string("cannot keep the keys out of core dumps: ") + strerror(errno);
        return false;
    }
    size_t len = 0;
    while (len < AUTH_KEY_FILE_MAX + 1) {
        ssize_t n = read(f.get(), pages_.data() + len, AUTH_KEY_FILE_MAX + 1 - len);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            *reason = strerror(errno);
            wipe();
            return false;
        }
        if (n == 0) break;
        len += static_cast<size_t>(n);
    }
    if (len > AUTH_KEY_FILE_MAX) {
        *reason = "larger than " + std::to_string(AUTH_KEY_FILE_MAX) + " bytes";
        wipe();
        return false;
    }
    if (!parse(len, reason)) {
        wipe();
        return false;
    }
    return true;
}

// Finds the keys in place: each is a span of the pages themselves.
bool auth_keys::parse(size_t len, std::string* reason) {
    const uint8_t* data = pages_.data();
    size_t pos = 0;
    int line = 0;
    while (pos < len) {
        line++;
        const void* nl = memchr(data + pos, '\n', len - pos);
        size_t end = nl ? static_cast<size_t>(static_cast<const uint8_t*>(nl) - data) : len;
        size_t key_end = end;
        while (key_end > pos && is_trailing_blank(data[key_end - 1])) key_end--;
        if (key_end > pos) {
            if (count_ == AUTH_MAX_KEYS) {
                *reason = "more than " + std::to_string(AUTH_MAX_KEYS) + " keys";
                return false;
            }
            if (key_end - pos < AUTH_KEY_MIN) {
                *reason = "key on line " + std::to_string(line) + " is shorter than " +
                          std::to_string(AUTH_KEY_MIN) + " bytes";
                return false;
            }
            start_[count_] = pos;
            len_[count_] = key_end - pos;
            count_++;
        }
        pos = end + 1;
    }
    if (count_ == 0) {
        *reason = "no key in the file";
        return false;
    }
    return true;
}

void auth_keys::wipe() {
    pages_.release();
    count_ = 0;
    for (int i = 0; i < AUTH_MAX_KEYS; i++) start_[i] = len_[i] = 0;
}

void auth_hmac_sha256(std::span<const uint8_t> key, std::string_view a, std::string_view b,
                      auth_mac* out) {
    const sodium_api* s = sodium();
    if (s == nullptr) {
        // Unreachable with a key: no key is read without the library.
        memset(out->bytes, 0, sizeof out->bytes);
        return;
    }
    // The state holds pads derived from the key: wiped once done.
    crypto_auth_hmacsha256_state st;
    s->init(&st, key.data(), key.size());
    s->update(&st, reinterpret_cast<const unsigned char*>(a.data()), a.size());
    s->update(&st, reinterpret_cast<const unsigned char*>(b.data()), b.size());
    s->final(&st, out->bytes);
    explicit_bzero(&st, sizeof st);
}

namespace {

// type ":" text under key.
void mac_of(std::span<const uint8_t> key, std::string_view type, std::string_view text,
            auth_mac* mac) {
    char head[8];
    size_t n = type.size() < 3 ? type.size() : 3;
    memcpy(head, type.data(), n);
    head[n] = ':';
    auth_hmac_sha256(key, std::string_view(head, n + 1), text, mac);
}

int hex_digit(char c) {
    return c <= '9' ? c - '0' : c - 'a' + 10;
}

}  // namespace

void auth_sign(const auth_keys& keys, std::string_view type, std::string_view text,
               char (&hex)[AUTH_MAC_HEX + 1]) {
    static const char digits[] = "0123456789abcdef";
    auth_mac mac;
    mac_of(keys.key(0), type, text, &mac);
    for (size_t i = 0; i < AUTH_MAC_SIZE; i++) {
        hex[2 * i] = digits[mac.bytes[i] >> 4];
        hex[2 * i + 1] = digits[mac.bytes[i] & 15];
    }
    hex[AUTH_MAC_HEX] = '\0';
}

auth_result auth_check(const auth_keys& keys, std::string_view type, std::string_view payload,
                       double now, int32_t window) {
    auth_result r;
    payload = payload.substr(0, payload.find('\0'));
    size_t at = payload.rfind(";mac=");
    if (at == std::string_view::npos) return r;
    std::string_view text = payload.substr(0, at);
    std::string_view sent = payload.substr(at + 5);
    r.verdict = auth_verdict::bad_signature;
    const sodium_api* s = sodium();
    if (s == nullptr || sent.size() != AUTH_MAC_HEX || !is_lower_hex(sent)) return r;
    for (size_t i = 0; i < AUTH_MAC_SIZE; i++)
        r.mac.bytes[i] =
            static_cast<uint8_t>(hex_digit(sent[2 * i]) << 4 | hex_digit(sent[2 * i + 1]));
    // Every key is tried, whatever the first gave: the time taken says
    // nothing about which key matched or how much of a mac was right.
    int valid = 0;
    for (int i = 0; i < keys.count(); i++) {
        auth_mac want;
        mac_of(keys.key(i), type, text, &want);
        valid |= s->verify_32(want.bytes, r.mac.bytes) == 0;
    }
    if (!valid) return r;
    r.verdict = auth_verdict::no_time;
    if (!signed_time(text, &r.time)) return r;
    double diff = std::fabs(now - r.time);
    if (!(diff <= static_cast<double>(window))) {
        r.verdict = auth_verdict::clock_skew;
        r.skew_s = diff < 9.2e18 ? static_cast<int64_t>(diff) : INT64_MAX;
        return r;
    }
    r.verdict = auth_verdict::ok;
    return r;
}

std::string auth_key_summary(const char* path, int count) {
    return std::string(path) + " (" + std::to_string(count) + (count == 1 ? " key)" : " keys)");
}
