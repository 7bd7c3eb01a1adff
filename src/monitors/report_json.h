// The '@' JSON text that the disk and network reports carry: one object
// without spaces, '{' entries joined by ',' '}', at most 4094 characters so
// that '@' and the text fit one 4096-byte record value.
#pragma once

#include <cstddef>
#include <cstring>

class report_json {
  public:
    static constexpr size_t k_max_running = 4093;  // before the closing '}'

    // Appends entry (already holding its leading ',' when not the first) when
    // the text stays within the limit; false leaves the text unchanged, so a
    // later, shorter entry may still fit.
    bool add(const char* entry, size_t len) {
        if (len_ + len > k_max_running) return false;
        memcpy(text_ + len_, entry, len);
        len_ += len;
        empty_ = false;
        return true;
    }
    bool empty() const { return empty_; }
    // The separator for the next entry.
    const char* sep() const { return empty_ ? "" : ","; }
    // Writes "@{...}" into value (at least 4096 bytes).
    void finish(char* value) const {
        value[0] = '@';
        memcpy(value + 1, text_, len_);
        value[1 + len_] = '}';
        value[2 + len_] = '\0';
    }

  private:
    char text_[4096] = {'{'};
    size_t len_ = 1;
    bool empty_ = true;
};
