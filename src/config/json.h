// A small, lenient JSON reader: zero-terminated text in, a tree of jval nodes
// out. It accepts a superset of JSON (missing commas and colons, unterminated
// containers and strings, trailing text) and never fails as a whole: what
// cannot be read yields no value at that place and reading goes on.
//
// No state beyond the arguments; any thread may call it. It allocates with
// malloc: every node, text and list belongs to the tree, released by
// jval_free. When memory runs out, the value being built yields no value.
#pragma once

#include <cstdint>
#include <memory>

enum jval_type : int32_t {
    J_NULL = 0,
    J_BOOL = 1,
    J_INT = 2,
    J_DOUBLE = 3,
    J_STRING = 4,
    J_ARRAY = 5,
    J_OBJECT = 6
};

// Containers nested deeper than this yield no value at their place, so a
// hostile document cannot exhaust the stack.
constexpr int JSON_MAX_DEPTH = 256;

// One node, zero-filled when created (so a fresh node is J_NULL). Only the
// payload fields of the node's kind are meaningful.
struct jval {
    jval_type type;
    union {
        uint8_t boolean;  // J_BOOL: 0 or 1
        int64_t integer;  // J_INT
        double number;    // J_DOUBLE
        char* text;       // J_STRING, owned
        struct {
            union {
                jval** items;  // J_ARRAY: the elements
                char** keys;   // J_OBJECT: the member names, owned
            };
            jval** values;     // J_OBJECT: the member values, same room as keys
            int32_t count;     // elements or members
            int32_t capacity;  // room of the list(s): 0, then 4, 8, 16, ...
        };
    };
};

// Reads one value at text. Stores the new tree in *out, or nullptr when no
// value could be read there, and returns the position after what was consumed.
const char* jparse_value(const char* text, jval** out);

// What a reading forgives or loses, for a caller that reports on the text
// (the configuration check). "at" points into the text.
enum class jslip {
    missing_colon,    // at: the value that follows a member name directly
    missing_comma,    // at: an entry that follows the one before without a comma
    trailing_comma,   // at: a comma right before the closing '}' or ']'
    unclosed_object,  // at: the '{' of an object that the text ends inside
    unclosed_array,   // at: the '['
    unclosed_string,  // at: the opening '"' of a string that the text ends inside
    long_string,      // at: the opening '"' of a string cut at 4095 characters
    unrecognised,     // at: a character skipped where an array element was expected
    no_value,         // at: the name of a member dropped for want of a value
    too_deep,         // at: a '{' or '[' skipped, nested deeper than JSON_MAX_DEPTH
    object_ends,      // at: what stands where a member name was expected; the object ends
};

// Watches a reading. The tree comes out the same with an observer or without.
class jparse_observer {
  public:
    virtual ~jparse_observer() = default;
    // A value was read; at is its first character. A value that its parent
    // could not keep is reported too, so v may not be in the tree.
    virtual void value(const jval* v, const char* at) = 0;
    // A member was kept: value is its value, name_at its name's opening quote.
    virtual void member(const jval* value, const char* name_at) = 0;
    // name: the member's name for no_value, nullptr otherwise.
    virtual void slip(jslip what, const char* at, const char* name) = 0;
};

// jparse_value, telling obs (which may be nullptr) what it meets.
const char* jparse_value(const char* text, jval** out, jparse_observer* obs);

// Reads a string whose opening double quote is at text. Stores an exact-size
// malloc'd copy in *out (nullptr when memory runs out) and returns the
// position after it. At most 4095 characters are taken; the rest of a longer
// string stays unconsumed.
const char* jparse_string(const char* text, char** out);

// The value of the first member named key, or nullptr (also when obj is no
// object or is nullptr).
jval* jget(const jval* obj, const char* key);

// J_INT as it is, J_DOUBLE truncated toward zero (saturated at the 64-bit
// limits; NaN gives def), J_BOOL as 0 or 1; any other kind or nullptr: def.
int64_t jint(const jval* v, int64_t def);

// The kind of a value as a phrase for messages: "null", "a boolean", "a
// number", "a string", "an array", "an object".
const char* jkind_name(const jval* v);

// The first position at or behind p that is not white space.
const char* jskip_space(const char* p);

// A position in a text: line and column both count from 1; the column counts
// bytes, a tab as one.
struct jtext_pos {
    int line;
    int column;
};
// Where at (which points into text, at most at its end) stands in text.
jtext_pos jtext_position(const char* text, const char* at);

// Releases a tree; nullptr is accepted.
void jval_free(jval* v);

// The owner of a parsed tree: jval_free when it goes.
struct jval_deleter {
    void operator()(jval* v) const { jval_free(v); }
};
using jval_ptr = std::unique_ptr<jval, jval_deleter>;
