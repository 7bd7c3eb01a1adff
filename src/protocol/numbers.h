// Text to number, with the reason when the text is not one. Every reader of
// outside text (option values, packet fields, /proc lines, command output)
// turns its figures here, so that "007", "-1" for a count, "1e999" or a
// trailing word are judged alike everywhere. Pure functions; any thread; no
// allocation. Independent of the locale: a decimal comma never changes what
// a packet or a /proc file means.
#pragma once

#include <cstdint>
#include <string_view>

enum number_error {
    NUMBER_OK,
    NUMBER_EMPTY,         // no text at all (only blanks, for the take forms)
    NUMBER_NOT_A_NUMBER,  // the text does not start with a number
    NUMBER_OUT_OF_RANGE,  // a number the type cannot hold (1e-400 too)
    NUMBER_TRAILING,      // a number followed by other text
};

// A short phrase for a log line: "is not a number", "is out of range", ...
const char* number_error_text(number_error e);

// Whole-text forms: text is exactly one number, with nothing before or after
// it (no blanks, no '+'). Integers are decimal digits, with a '-' only for
// the signed type; a double is a finite decimal such as "-1.5", "2e3" or
// ".5" ("inf", "nan" and hex are refused). On any error *out is unchanged.
number_error number_int64(std::string_view text, int64_t* out);
number_error number_uint64(std::string_view text, uint64_t* out);
number_error number_double(std::string_view text, double* out);

// Take forms for lines of fields ("cpu  4705 356 584", "45%"): skip spaces
// and tabs, read the number that starts there, and move text past it;
// whatever follows is the caller's to judge. On an error text and *out are
// unchanged.
number_error number_take_int64(std::string_view* text, int64_t* out);
number_error number_take_uint64(std::string_view* text, uint64_t* out);
number_error number_take_double(std::string_view* text, double* out);
