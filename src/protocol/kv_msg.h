// The message record: every message the agent sends or receives is built in
// one. A record belongs to one thread at a time and has no lock. None of the
// operations allocate or block.
//
// A record holds up to 64 pairs of a key of at most 127 bytes and a value of
// at most 4095. Their texts stand one after the other in one area, each with
// its terminator, so a record touches only as much memory as its pairs take:
// a report of twenty short pairs keeps one page resident, not twenty. The
// area has room for 64 pairs of the largest size, about 270 KB, so a record
// is never copied and never a local variable: every record lives in static
// or per-thread storage (and so starts zeroed, which is an empty record), so
// that the agent runs with a small stack (ulimit -s 128).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

constexpr int KV_MAX_PAIRS = 64;
constexpr int KV_KEY_SIZE = 128;
constexpr int KV_VALUE_SIZE = 4096;

// One pair as read back; both texts are terminated and live in the record,
// valid until the record is emptied or changed.
struct kv_pair {
    const char* key;    // at most 127 bytes
    const char* value;  // at most 4095 bytes
};

struct kv_msg {
    // The pairs in order; msg.pairs[i] for i below count.
    class pair_list {
      public:
        kv_pair operator[](int i) const { return {text_ + at_[i].key, text_ + at_[i].value}; }

      private:
        friend void kv_append(kv_msg&, std::string_view, std::string_view, bool);
        struct place {
            uint32_t key, value;  // offsets into text_
        };
        place at_[KV_MAX_PAIRS];
        char text_[KV_MAX_PAIRS * (KV_KEY_SIZE + KV_VALUE_SIZE)];
    };
    pair_list pairs;
    int32_t count;  // emptied (or cut back) by its owner setting it lower
};

// Appends a pair, cutting the key to 127 and the value to 4095 bytes. A full
// record (64 pairs) silently ignores further pairs. Never allocates.
void kv_set(kv_msg& msg, std::string_view key, std::string_view value);
// "%lld".
void kv_set_int(kv_msg& msg, std::string_view key, long long value);
// "inf" for either infinity, otherwise "%.5f" cut to 31 characters.
void kv_set_dbl(kv_msg& msg, std::string_view key, double value);

// Appends a pair whose value is text from outside the agent (command output,
// plug-in messages and performance data): each ';' is stored as ',', so the
// value cannot split into further pairs on the wire.
void kv_set_text(kv_msg& msg, std::string_view key, std::string_view value);

// Makes text taken from outside fit for a value the same way: ';' becomes ','.
void kv_text_clean(char* text);

// Makes text taken from outside fit for a key: ';' and '=' become '_', so it
// can neither end the pair nor start its value.
void kv_key_clean(char* key);

// How many pairs a receiver makes of value as it stands on the wire: 1, and
// one more for each ';' piece behind the first that holds an '='.
int kv_wire_pairs(std::string_view value);

// The length of the longest start of value that makes at most max_pairs
// pairs, ending before a ';'. A max_pairs below 1 counts as 1.
size_t kv_wire_cut(std::string_view value, int max_pairs);

// The value of the first pair named key, or nullptr.
const char* kv_find(const kv_msg& msg, std::string_view key);
