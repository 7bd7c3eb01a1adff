// The one strict JSON reader (RFC 8259): for the '@' tables of the agent's
// reports wherever they are read back (zeb-listen's lines and its
// exposition, the tests), so that every reader takes and refuses the same
// texts. The agent's own configuration has a lenient reader of its own
// (src/config/json.h); this one takes nothing beyond the grammar: no leading
// zeros, no trailing commas, no raw control characters, strings of
// well-formed UTF-8 only.
//
// The reader hands each token to a sink as it reads it and builds nothing,
// so it allocates nothing; the sink keeps what it needs. Pure; any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

enum json_token_kind : uint8_t {
    JSON_OBJECT_BEGIN,
    JSON_OBJECT_END,
    JSON_ARRAY_BEGIN,
    JSON_ARRAY_END,
    JSON_KEY,      // a member's name
    JSON_STRING,   // a string value
    JSON_NUMBER,   // as written
    JSON_LITERAL,  // true, false or null
};

struct json_token {
    json_token_kind kind;
    // As written; for a key or a string, what stands between its quotes,
    // escapes and all (strict_json_decode_string gives its text).
    std::string_view text;
    int depth;  // containers around the token; a container's ends stand outside it
};

class json_sink {
  public:
    // False stops the reading, which then fails.
    virtual bool token(const json_token& t) = 0;

  protected:
    ~json_sink() = default;
};

struct strict_json_rules {
    bool blanks = true;     // whitespace between tokens
    bool exponents = true;  // "1e3"
    // \uXXXX only below U+0080 (the agent escapes control characters and
    // writes everything else as it stands).
    bool ascii_escapes_only = false;
};

// Containers nested deeper than this are refused: the reader recurses.
constexpr int k_strict_json_max_depth = 256;

// True when text is exactly one JSON value (blanks around it allowed under
// rules.blanks). The sink has seen every token up to the fault when it is
// false: whatever it built from them is to be thrown away.
bool strict_json_read(std::string_view text, json_sink& sink, strict_json_rules rules = {});

// Appends the text of a key or string token: escapes decoded, a surrogate
// pair joined into one code point, a lone surrogate as U+FFFD. The token
// must come from strict_json_read.
void strict_json_decode_string(std::string& out, std::string_view text);

// When text is one strict JSON value (blanks around it allowed), appends it
// with the whitespace between its tokens removed and returns true; otherwise
// leaves out unchanged and returns false. The compact copy never holds a
// line break.
bool json_append_compact(std::string& out, std::string_view text);
