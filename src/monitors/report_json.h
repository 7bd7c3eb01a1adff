// The '@' JSON text that the disk and network reports carry: one object
// without spaces, '{' entries joined by ',' '}', at most 4094 characters so
// that '@' and the text fit one 4096-byte record value. Built in place: the
// finished value is a view of the object's own text. Any thread: an object
// belongs to the thread that builds it (the monitor thread's disk and network
// runs), and nothing here locks, blocks or allocates.
#pragma once

#include <cstddef>
#include <cstring>
#include <span>
#include <string_view>

#include "platform/log.h"
#include "protocol/kv_msg.h"

// How a ';' is written inside a JSON string of a report: as itself it would
// end the pair on the wire, while the escape decodes to the same name.
constexpr char REPORT_JSON_SEMICOLON[] = "\\u003b";
constexpr size_t REPORT_JSON_SEMICOLON_LEN = sizeof REPORT_JSON_SEMICOLON - 1;

class report_json {
  public:
    static constexpr size_t k_max_running = 4093;  // before the closing '}'

    // Appends entry (already holding its leading ',' when not the first) when
    // the text stays within the limit; false leaves the text unchanged, so a
    // later, shorter entry may still fit.
    bool add(std::string_view entry) {
        if (len_ + entry.size() > k_max_running) return false;
        memcpy(text_ + 1 + len_, entry.data(), entry.size());
        len_ += entry.size();
        empty_ = false;
        return true;
    }
    bool empty() const { return empty_; }
    // The separator for the next entry.
    const char* sep() const { return empty_ ? "" : ","; }
    // The value "@{...}", valid while the object is and until the next add.
    std::string_view finish() {
        text_[1 + len_] = '}';
        return std::string_view(text_, len_ + 2);
    }

    // Writes name as the inside of a JSON string into out and terminates it:
    // '"' and backslash get a backslash in front, bytes below 0x20 become
    // \u00XX and ';' becomes \u003b, so any name gives valid JSON that cannot
    // split the record. A character whose escape would not fit ends the copy.
    // Returns the length written (0 for an empty out, which is left alone).
    static size_t escape_name(const char* name, std::span<char> out) {
        static const char hex[] = "0123456789abcdef";
        if (out.empty()) return 0;
        size_t n = 0;
        for (const char* p = name; *p != '\0'; p++) {
            unsigned char ch = static_cast<unsigned char>(*p);
            size_t need = (ch < 0x20 || ch == ';') ? 6 : (ch == '"' || ch == '\\') ? 2 : 1;
            if (n + need >= out.size()) break;
            if (ch == ';') {
                memcpy(&out[n], REPORT_JSON_SEMICOLON, REPORT_JSON_SEMICOLON_LEN);
            } else if (ch < 0x20) {
                memcpy(&out[n], "\\u00", 4);
                out[n + 4] = hex[ch >> 4];
                out[n + 5] = hex[ch & 0xf];
            } else if (need == 2) {
                out[n] = '\\';
                out[n + 1] = static_cast<char>(ch);
            } else {
                out[n] = static_cast<char>(ch);
            }
            n += need;
        }
        out[n] = '\0';
        return n;
    }

  private:
    // '@', then the running text: '{' and the entries, then '}' once finished.
    char text_[KV_VALUE_SIZE] = {'@', '{'};
    static_assert(1 + k_max_running + 1 < KV_VALUE_SIZE, "the value fits a record's field");
    size_t len_ = 1;  // of the running text
    bool empty_ = true;
};

// A full report says so: WARN "<plugin>: N <what> left out, the report is
// full" the first time entries are left out, and again only when their
// number changes. One per monitor, on the monitor thread.
class report_full_warning {
  public:
    void note(const char* plugin, const char* what, int left_out) {
        if (left_out == last_) return;
        last_ = left_out;
        if (left_out > 0)
            zeb_log(LOG_LVL_WARN, "%s: %d %s left out, the report is full", plugin, left_out, what);
    }

  private:
    int last_ = 0;
};
