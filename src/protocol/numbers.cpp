#include "protocol/numbers.h"

#include <charconv>
#include <cmath>
#include <system_error>
#include <type_traits>

namespace {

// Reads the number at the start of s; *used is how many bytes it took.
// from_chars rather than strto*: it never reads the locale, never skips
// blanks, and takes no '+', no "0x" and, for unsigned types, no '-' (which
// strtoull would turn into a huge count).
template <typename T>
number_error read_prefix(std::string_view s, T* out, size_t* used) {
    if (s.empty()) return NUMBER_EMPTY;
    T v{};
    std::from_chars_result r;
    if constexpr (std::is_floating_point_v<T>) {
        // "inf" and "nan" are words to from_chars; here they are not figures.
        char c = s[0] == '-' && s.size() > 1 ? s[1] : s[0];
        if (!(c >= '0' && c <= '9') && c != '.') return NUMBER_NOT_A_NUMBER;
        r = std::from_chars(s.data(), s.data() + s.size(), v, std::chars_format::general);
    } else {
        r = std::from_chars(s.data(), s.data() + s.size(), v, 10);
    }
    if (r.ec == std::errc::result_out_of_range) return NUMBER_OUT_OF_RANGE;
    if (r.ec != std::errc()) return NUMBER_NOT_A_NUMBER;
    if constexpr (std::is_floating_point_v<T>) {
        if (!std::isfinite(v)) return NUMBER_OUT_OF_RANGE;
    }
    *out = v;
    *used = static_cast<size_t>(r.ptr - s.data());
    return NUMBER_OK;
}

template <typename T>
number_error read_whole(std::string_view text, T* out) {
    T v{};
    size_t used = 0;
    number_error e = read_prefix(text, &v, &used);
    if (e != NUMBER_OK) return e;
    if (used != text.size()) return NUMBER_TRAILING;
    *out = v;
    return NUMBER_OK;
}

template <typename T>
number_error take(std::string_view* text, T* out) {
    std::string_view s = *text;
    size_t blanks = s.find_first_not_of(" \t");
    if (blanks == std::string_view::npos) return NUMBER_EMPTY;
    s.remove_prefix(blanks);
    size_t used = 0;
    number_error e = read_prefix(s, out, &used);
    if (e != NUMBER_OK) return e;
    s.remove_prefix(used);
    *text = s;
    return NUMBER_OK;
}

}  // namespace

const char* number_error_text(number_error e) {
    switch (e) {
        case NUMBER_OK:
            return "is a number";
        case NUMBER_EMPTY:
            return "is empty";
        case NUMBER_NOT_A_NUMBER:
            return "is not a number";
        case NUMBER_OUT_OF_RANGE:
            return "is out of range";
        case NUMBER_TRAILING:
            return "has text after the number";
    }
    return "is not a number";
}

number_error number_int64(std::string_view text, int64_t* out) {
    return read_whole(text, out);
}
number_error number_uint64(std::string_view text, uint64_t* out) {
    return read_whole(text, out);
}
number_error number_double(std::string_view text, double* out) {
    return read_whole(text, out);
}

number_error number_take_int64(std::string_view* text, int64_t* out) {
    return take(text, out);
}
number_error number_take_uint64(std::string_view* text, uint64_t* out) {
    return take(text, out);
}
number_error number_take_double(std::string_view* text, double* out) {
    return take(text, out);
}
