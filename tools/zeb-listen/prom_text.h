// The text rules of the Prometheus exposition format (version 0.0.4): label
// values, sample values and the HELP and TYPE lines. Whatever bytes a packet
// holds, what these append keeps the format's grammar. Pure functions; any
// thread; they allocate only by growing the output string.
#pragma once

#include <string>
#include <string_view>

// A label value: '\' '"' and line feed escaped, bytes that are not UTF-8
// and NUL as U+FFFD.
void prom_append_label_value(std::string& out, std::string_view text);

// A sample value from a report's text, divided by 10^shift: the agent's own
// digits (the point moved by shift) when they are a plain decimal; "+Inf",
// "-Inf", "NaN" for inf and nan; otherwise the shortest form that reads back
// as the same double. False (and nothing appended) when the text is no number.
bool prom_append_value(std::string& out, const char* text, int shift);

// A double as a sample value: the shortest form that reads back as v, or
// "+Inf", "-Inf", "NaN".
void prom_append_double(std::string& out, double v);

// The "# HELP" and "# TYPE" lines that open a family.
void prom_append_header(std::string& out, std::string_view name, std::string_view type,
                        std::string_view help);
