#include "config/json.h"

#include <cctype>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "platform/malloc_ptr.h"

namespace {

jval* node_new(jval_type type) {
    auto* v = static_cast<jval*>(calloc(1, sizeof(jval)));
    if (v) v->type = type;
    return v;
}

// The next room of a full list: 4, then doubling; -1 when it would overflow.
int32_t next_room(int32_t capacity) {
    if (capacity == 0) return 4;
    return capacity > INT32_MAX / 2 ? -1 : capacity * 2;
}

// Grows *list to room entries; false (list unchanged) when memory runs out.
template <typename T>
bool list_grow(T** list, int32_t room) {
    void* p = realloc(*list, static_cast<size_t>(room) * sizeof(T));
    if (!p) return false;
    *list = static_cast<T*>(p);
    return true;
}

// Takes ownership of item only when it returns true.
bool array_append(jval* arr, jval* item) {
    if (!arr) return false;
    if (arr->count == arr->capacity) {
        int32_t room = next_room(arr->capacity);
        if (room < 0 || !list_grow(&arr->items, room)) return false;
        arr->capacity = room;
    }
    arr->items[arr->count++] = item;
    return true;
}

// Takes ownership of name and value only when it returns true. Both lists
// grow together; when only the first grows, the capacity stays as it was.
bool object_append(jval* obj, char* name, jval* value) {
    if (!obj) return false;
    if (obj->count == obj->capacity) {
        int32_t room = next_room(obj->capacity);
        if (room < 0 || !list_grow(&obj->keys, room) || !list_grow(&obj->values, room))
            return false;
        obj->capacity = room;
    }
    obj->keys[obj->count] = name;
    obj->values[obj->count] = value;
    obj->count++;
    return true;
}

// What one reading carries down its recursion besides the position.
struct reading {
    jparse_observer* obs;  // may be nullptr
    void slip(jslip what, const char* at, const char* name = nullptr) const {
        if (obs) obs->slip(what, at, name);
    }
};

const char* parse_value(const char* p, jval** out, int depth, const reading& r);
const char* parse_string(const char* text, char** out, const reading& r);

bool starts_value(char c) {
    return c == '{' || c == '[' || c == '"' || c == '-' || c == 't' || c == 'f' || c == 'n' ||
           isdigit(static_cast<unsigned char>(c));
}

// Steps over the separator after an entry (the comma may be missing); true when
// another entry follows, false at the end of the text or after the closing
// character, which is consumed. open is the container's first character.
bool next_member(const char** pos, char close, const char* open, const reading& r) {
    const char* p = *pos;
    const char* comma = nullptr;
    p = jskip_space(p);
    if (*p == ',') comma = p++;
    p = jskip_space(p);
    *pos = p;
    if (!*p) {
        r.slip(close == '}' ? jslip::unclosed_object : jslip::unclosed_array, open);
        return false;
    }
    if (*p == close) {
        if (comma) r.slip(jslip::trailing_comma, comma);
        *pos = p + 1;
        return false;
    }
    // Only a slip when an entry follows; anything else is lost text, told
    // where it is met.
    if (!comma && (close == '}' ? *p == '"' : starts_value(*p))) r.slip(jslip::missing_comma, p);
    return true;
}

// A container that lost an entry for want of memory yields no value.
void container_finish(jval_ptr node, bool complete, jval** out) {
    *out = complete ? node.release() : nullptr;
}

// p is just after the '['; depth counts this array.
const char* parse_array(const char* p, jval** out, int depth, const reading& r) {
    const char* open = p - 1;
    jval_ptr arr(node_new(J_ARRAY));
    bool complete = arr != nullptr;
    p = jskip_space(p);
    if (*p == ']') {
        p++;
    } else if (!*p) {
        r.slip(jslip::unclosed_array, open);
    } else {
        do {
            jval* raw;
            const char* at = jskip_space(p);
            p = parse_value(at, &raw, depth, r);
            jval_ptr item(raw);
            if (item) {
                if (array_append(arr.get(), item.get()))
                    item.release();
                else
                    complete = false;
            } else if (p > at && *at != '{' && *at != '[') {
                r.slip(jslip::unrecognised, at);
            }
        } while (next_member(&p, ']', open, r));
    }
    container_finish(std::move(arr), complete, out);
    return p;
}

// p is just after the '{'; depth counts this object.
const char* parse_object(const char* p, jval** out, int depth, const reading& r) {
    const char* open = p - 1;
    jval_ptr obj(node_new(J_OBJECT));
    bool complete = obj != nullptr;
    p = jskip_space(p);
    if (*p == '}') {
        p++;
    } else if (!*p) {
        r.slip(jslip::unclosed_object, open);
    } else {
        do {
            p = jskip_space(p);
            if (*p != '"') {  // not consumed: the enclosing value reads it
                r.slip(jslip::object_ends, p);
                break;
            }
            const char* name_at = p;
            char* raw_name;
            p = parse_string(p, &raw_name, r);
            malloc_ptr<char> name(raw_name);
            p = jskip_space(p);
            if (*p == ':')
                p++;
            else if (starts_value(*p))
                r.slip(jslip::missing_colon, p);
            jval* raw_value;
            p = parse_value(jskip_space(p), &raw_value, depth, r);
            jval_ptr value(raw_value);
            if (name && value) {
                if (object_append(obj.get(), name.get(), value.get())) {
                    if (r.obs) r.obs->member(value.get(), name_at);
                    name.release();
                    value.release();
                } else {
                    complete = false;
                }
            } else if (name) {
                r.slip(jslip::no_value, name_at, name.get());
            }
        } while (next_member(&p, '}', open, r));
    }
    container_finish(std::move(obj), complete, out);
    return p;
}

const char* parse_number(const char* p, jval** out) {
    char* int_end;
    char* dbl_end;
    long long i = strtoll(p, &int_end, 10);
    double d = strtod(p, &dbl_end);
    if (dbl_end > int_end) {
        *out = node_new(J_DOUBLE);
        if (*out) (*out)->number = d;
        return dbl_end;
    }
    if (int_end > p) {
        *out = node_new(J_INT);
        if (*out) (*out)->integer = i;
        return int_end;
    }
    return p + 1;  // a '-' that begins no number: unrecognised
}

const char* parse_word(const char* p, jval** out) {
    if (strncmp(p, "true", 4) == 0 || strncmp(p, "false", 5) == 0) {
        bool value = *p == 't';
        *out = node_new(J_BOOL);
        if (*out) (*out)->boolean = value ? 1 : 0;
        return p + (value ? 4 : 5);
    }
    if (strncmp(p, "null", 4) == 0) {
        *out = node_new(J_NULL);
        return p + 4;
    }
    return p + 1;  // unrecognised: consumed, no value
}

const char* parse_text_value(const char* p, jval** out, const reading& r) {
    char* text;
    p = parse_string(p, &text, r);
    if (text) {
        *out = node_new(J_STRING);
        if (*out)
            (*out)->text = text;
        else
            free(text);
    }
    return p;
}

// depth: the number of containers open around p.
const char* parse_value(const char* p, jval** out, int depth, const reading& r) {
    *out = nullptr;
    if (!*p) return p;
    p = jskip_space(p);
    if (!*p) return p;
    const char* at = p;
    switch (*p) {
        case '{':
        case '[':
            if (depth >= JSON_MAX_DEPTH) {
                r.slip(jslip::too_deep, p);
                return p + 1;
            }
            p = *p == '{' ? parse_object(p + 1, out, depth + 1, r)
                          : parse_array(p + 1, out, depth + 1, r);
            break;
        case '"':
            p = parse_text_value(p, out, r);
            break;
        default:
            if (*p == '-' || isdigit(static_cast<unsigned char>(*p)))
                p = parse_number(p, out);
            else
                p = parse_word(p, out);
    }
    if (*out && r.obs) r.obs->value(*out, at);
    return p;
}

// Not inlined: its 4096-byte buffer must not sit in every level of a deep
// document's recursion.
__attribute__((noinline)) const char* parse_string(const char* text, char** out, const reading& r) {
    const char* p = text;
    if (*p == '"') p++;
    char buf[4096];
    size_t n = 0;
    while (n < sizeof buf - 1) {
        char c = *p;
        if (!c || c == '"') break;
        if (c == '\\') {
            char e = p[1];
            if (!e) {  // a trailing backslash is dropped
                p++;
                break;
            }
            buf[n++] = e == 'n' ? '\n' : e == 'r' ? '\r' : e == 't' ? '\t' : e;
            p += 2;
            continue;
        }
        buf[n++] = c;
        p++;
    }
    // Also after 4095 characters: a closing quote right there ends the string.
    if (*p == '"')
        p++;
    else if (!*p)
        r.slip(jslip::unclosed_string, text);
    else
        r.slip(jslip::long_string, text);
    buf[n] = '\0';
    *out = static_cast<char*>(malloc(n + 1));
    if (*out) memcpy(*out, buf, n + 1);
    return p;
}

}  // namespace

const char* jparse_value(const char* text, jval** out) {
    return parse_value(text, out, 0, reading{nullptr});
}

const char* jparse_value(const char* text, jval** out, jparse_observer* obs) {
    return parse_value(text, out, 0, reading{obs});
}

const char* jparse_string(const char* text, char** out) {
    return parse_string(text, out, reading{nullptr});
}

const char* jskip_space(const char* p) {
    while (*p && isspace(static_cast<unsigned char>(*p))) p++;
    return p;
}

jtext_pos jtext_position(const char* text, const char* at) {
    jtext_pos pos = {1, 1};
    for (const char* p = text; p < at; p++) {
        if (*p == '\n') {
            pos.line++;
            pos.column = 1;
        } else {
            pos.column++;
        }
    }
    return pos;
}

jval* jget(const jval* obj, const char* key) {
    if (!obj || obj->type != J_OBJECT) return nullptr;
    for (int32_t i = 0; i < obj->count; i++)
        if (strcmp(obj->keys[i], key) == 0) return obj->values[i];
    return nullptr;
}

const char* jkind_name(const jval* v) {
    switch (v->type) {
        case J_NULL:
            return "null";
        case J_BOOL:
            return "a boolean";
        case J_INT:
        case J_DOUBLE:
            return "a number";
        case J_STRING:
            return "a string";
        case J_ARRAY:
            return "an array";
        case J_OBJECT:
            return "an object";
    }
    return "a value";
}

int64_t jint(const jval* v, int64_t def) {
    if (!v) return def;
    switch (v->type) {
        case J_INT:
            return v->integer;
        case J_DOUBLE: {
            double d = v->number;
            if (std::isnan(d)) return def;
            // 2^63 is exact as a double; every double below it converts.
            if (d >= 9223372036854775808.0) return INT64_MAX;
            if (d <= -9223372036854775808.0) return INT64_MIN;
            return static_cast<int64_t>(d);
        }
        case J_BOOL:
            return v->boolean ? 1 : 0;
        default:
            return def;
    }
}

void jval_free(jval* v) {
    if (!v) return;
    if (v->type == J_STRING) {
        free(v->text);
    } else if (v->type == J_OBJECT) {
        for (int32_t i = 0; i < v->count; i++) {
            free(v->keys[i]);
            jval_free(v->values[i]);
        }
        free(v->keys);
        free(v->values);
    } else if (v->type == J_ARRAY) {
        for (int32_t i = 0; i < v->count; i++) jval_free(v->items[i]);
        free(v->items);
    }
    free(v);
}
