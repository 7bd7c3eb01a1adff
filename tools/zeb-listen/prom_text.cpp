#include "prom_text.h"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>

#include "protocol/text_escape.h"

namespace {

// A plain decimal as the agent writes its numbers: kept digit for digit.
bool is_plain_decimal(std::string_view s) {
    size_t i = s.size() > 0 && s[0] == '-' ? 1 : 0;
    size_t int_digits = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') i++, int_digits++;
    if (int_digits == 0) return false;
    if (i == s.size()) return true;
    if (s[i] != '.') return false;
    size_t frac = ++i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') i++;
    return i == s.size() && i > frac;
}

// Digits with an optional sign, point and exponent: what strtod may read
// without taking hexadecimal, "infinity" or locale forms.
bool is_decimal_number(std::string_view s) {
    size_t i = s.size() > 0 && (s[0] == '-' || s[0] == '+') ? 1 : 0;
    size_t digits = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') i++, digits++;
    if (i < s.size() && s[i] == '.') {
        i++;
        while (i < s.size() && s[i] >= '0' && s[i] <= '9') i++, digits++;
    }
    if (digits == 0) return false;
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
        i++;
        if (i < s.size() && (s[i] == '-' || s[i] == '+')) i++;
        size_t exp = i;
        while (i < s.size() && s[i] >= '0' && s[i] <= '9') i++;
        if (i == exp) return false;
    }
    return i == s.size();
}

// A plain decimal divided by 10^shift by moving its point: exact, where a
// division in doubles would print 0.035 ms as 3.5000000000000004e-05 s.
void append_shifted(std::string& out, std::string_view s, int shift) {
    if (shift == 0) {
        out += s;
        return;
    }
    if (s[0] == '-') {
        out += '-';
        s.remove_prefix(1);
    }
    size_t point = s.find('.');
    std::string digits(s.substr(0, point));
    if (point != std::string_view::npos) digits += s.substr(point + 1);
    long int_len = static_cast<long>(point == std::string_view::npos ? s.size() : point) - shift;
    if (int_len <= 0) {
        out += "0.";
        out.append(static_cast<size_t>(-int_len), '0');
        out += digits;
        return;
    }
    size_t first = 0;
    while (first + 1 < static_cast<size_t>(int_len) && digits[first] == '0') first++;
    out.append(digits, first, static_cast<size_t>(int_len) - first);
    if (static_cast<size_t>(int_len) < digits.size()) {
        out += '.';
        out.append(digits, static_cast<size_t>(int_len));
    }
}

}  // namespace

void prom_append_double(std::string& out, double v) {
    if (std::isnan(v)) {
        out += "NaN";
    } else if (std::isinf(v)) {
        out += v > 0 ? "+Inf" : "-Inf";
    } else {
        char buf[32];
        auto res = std::to_chars(buf, buf + sizeof buf, v);
        out.append(buf, res.ptr);
    }
}

void prom_append_label_value(std::string& out, std::string_view s) {
    size_t i = 0;
    while (i < s.size()) {
        uint32_t cp;
        size_t n = utf8_sequence(s.substr(i), &cp);
        if (n == 0) {
            out += "\xef\xbf\xbd";
            i++;
            continue;
        }
        if (cp == '\\')
            out += "\\\\";
        else if (cp == '"')
            out += "\\\"";
        else if (cp == '\n')
            out += "\\n";
        else if (cp == 0)
            out += "\xef\xbf\xbd";  // a \u0000 of a report's JSON: no tool reads a NUL back
        else
            out.append(s.substr(i, n));
        i += n;
    }
}

bool prom_append_value(std::string& out, const char* text, int shift) {
    std::string_view s(text);
    if (s == "inf" || s == "+inf" || s == "-inf") {
        out += s[0] == '-' ? "-Inf" : "+Inf";
        return true;
    }
    if (s == "nan" || s == "-nan") {
        out += "NaN";
        return true;
    }
    if (!is_decimal_number(s)) return false;
    // strtod rather than numbers.h: a figure beyond a double still says
    // which way it went (+Inf, -Inf or 0), where numbers.h only says it does
    // not fit. The check above keeps strtod to plain decimal forms, so the
    // locale and hexadecimal never come into it.
    errno = 0;
    double v = strtod(text, nullptr);
    if (errno != ERANGE && is_plain_decimal(s))
        append_shifted(out, s, shift);
    else
        prom_append_double(out, v / std::pow(10.0, shift));
    return true;
}

void prom_append_header(std::string& out, std::string_view name, std::string_view type,
                        std::string_view help) {
    out += "# HELP ";
    out += name;
    out += ' ';
    out += help;
    out += "\n# TYPE ";
    out += name;
    out += ' ';
    out += type;
    out += '\n';
}
