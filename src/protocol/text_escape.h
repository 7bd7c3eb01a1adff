// Text rules for showing packet contents: UTF-8 checking, JSON strings and
// the quoting of the human line (strict_json.h reads JSON). Values come off the
// network as arbitrary bytes, so every function here is total: any input
// gives bounded output and never reads outside the view. Pure functions; any
// thread; they allocate only by growing the output string.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// Length of the well-formed UTF-8 sequence at the start of s (1 to 4), with its
// code point in *cp; 0 when the bytes there are not well-formed UTF-8
// (overlong forms, surrogates and code points above U+10FFFF included).
size_t utf8_sequence(std::string_view s, uint32_t* cp);

// Appends the UTF-8 encoding of code point cp (at most U+10FFFF; a surrogate
// is encoded as it stands, so callers that take one from outside check first).
void utf8_append(std::string& out, uint32_t cp);

// Appends text as a JSON string with its quotes. Bytes that are not
// well-formed UTF-8 become U+FFFD, so the output is always valid JSON;
// control characters and DEL are escaped, so it never holds a raw one.
void json_append_string(std::string& out, std::string_view text);

// Appends a key or value for the human line: bare when it is not empty and
// holds only printable characters other than blank, '"' and '\'; otherwise
// in double quotes with \" \\ \n \r \t and \xNN for every other control
// byte, C1 character or byte that is not well-formed UTF-8. The result never
// holds a control character, so a packet cannot move the terminal's cursor.
void human_append_text(std::string& out, std::string_view text);

// True when text is well-formed UTF-8 without any control character (C0,
// DEL or C1): safe to write to a terminal as it stands.
bool human_printable(std::string_view text);
