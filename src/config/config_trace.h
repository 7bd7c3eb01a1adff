// What the overlay does with the parsed file, told as it goes to an observer:
// the configuration check (zeb -t) learns from the overlay itself which keys
// exist, what each takes and what became of each value, so that it cannot
// disagree with what the agent does. Main thread, during config_apply; the
// nodes and texts handed over live as long as the parsed tree.
#pragma once

#include <cstddef>
#include <cstdint>

struct jval;

// What a key takes.
enum class config_takes {
    number,      // an integer field: jint, the low 32 bits
    port,        // an integer taken only within 1-65535
    text,        // a text field; of another kind the field becomes empty
    section,     // an object of keys; of another kind it is ignored
    sections,    // "plugins": where the sections are looked up, whatever its kind
    strings,     // an array of strings; other entries are skipped
    hosts,       // an array of strings, or an object whose member names are taken
    checks,      // an array of objects with "name" and "command"
    allow_list,  // a number, or an array of strings of which a too long one is left out
};

// One lookup of a key, present or not.
struct config_read {
    const jval* where;  // the value the key was looked up in
    const char* key;
    const jval* value;  // nullptr when absent
    config_takes takes;
    int64_t given = 0;  // number, port, allow_list as a number: what the value gives (jint)
    int32_t after = 0;  // ... and what the field holds afterwards
    size_t size = 0;    // text, and the entries of a list: the field's size
    bool cut = false;   // text: longer than its field, so cut
};

// What became of one entry of a list that is not taken as written.
enum class config_fate {
    skipped,   // of a kind the list does not take (a check: no "name" or "command")
    cut,       // longer than its field, so cut
    left_out,  // longer than its field, so not taken at all
    full,      // the list is full: this entry and every later one are ignored
};

class config_trace {
  public:
    virtual ~config_trace() = default;
    // After the overlay has applied the key.
    virtual void read(const config_read& r) = 0;
    // list is the value of a list key; index counts its entries from 0.
    virtual void entry(const jval* list, int32_t index, config_fate fate) = 0;
};
