// A strict reading of Prometheus' text exposition format, for the tests and
// the fuzz target of zeb-listen's /metrics: HELP and TYPE once per family and
// before its samples, families not interleaved, label values with only the
// three escapes and valid UTF-8, values as Prometheus parses them, and no
// series twice. Header only and without a test framework, so that a fuzz
// target can use it too.
#pragma once

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/text_escape.h"

namespace exposition_detail {

inline bool name_char(char c) {
    return isalnum(static_cast<unsigned char>(c)) || c == '_';
}

// Reads {name="value",...} at line[i]; "" or what is wrong.
inline std::string read_labels(const std::string& line, size_t& i) {
    i++;
    for (;;) {
        size_t start = i;
        while (i < line.size() && name_char(line[i])) i++;
        if (i == start) return "a label without a name";
        if (i + 1 >= line.size() || line[i] != '=' || line[i + 1] != '"')
            return "a label without =\"";
        i += 2;
        std::string value;
        while (i < line.size() && line[i] != '"') {
            if (line[i] == '\\') {
                if (i + 1 >= line.size() ||
                    (line[i + 1] != '\\' && line[i + 1] != '"' && line[i + 1] != 'n'))
                    return "an escape other than \\\\ \\\" \\n";
                i++;
            }
            value += line[i++];
        }
        if (i >= line.size()) return "an unterminated label value";
        i++;
        for (size_t k = 0; k < value.size();) {
            uint32_t cp;
            size_t n = utf8_sequence(std::string_view(value).substr(k), &cp);
            if (n == 0) return "a label value that is not UTF-8";
            k += n;
        }
        if (i < line.size() && line[i] == ',') {
            i++;
            continue;
        }
        if (i >= line.size() || line[i] != '}') return "labels not closed by }";
        i++;
        return "";
    }
}

inline bool good_value(const std::string& value) {
    if (value == "+Inf" || value == "-Inf" || value == "NaN") return true;
    if (value.empty() || value.find_first_of("xXpPiInN") != std::string::npos) return false;
    char* end = nullptr;
    errno = 0;
    double v = strtod(value.c_str(), &end);
    return *end == '\0' && errno == 0 && std::isfinite(v);
}

}  // namespace exposition_detail

// "" when text is a well-formed exposition, else the first fault and its
// line. The sample lines go to samples when it is given.
inline std::string exposition_fault(const std::string& text,
                                    std::vector<std::string>* samples = nullptr) {
    using namespace exposition_detail;
    if (!text.empty() && text.back() != '\n') return "the text does not end with a line feed";
    std::set<std::string> families_done, series;
    std::string current, typed;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t nl = text.find('\n', pos);
        std::string line = text.substr(pos, nl - pos);
        pos = nl + 1;
        auto fault = [&](const std::string& what) { return what + ": " + line; };
        if (line.rfind("# HELP ", 0) == 0 || line.rfind("# TYPE ", 0) == 0) {
            std::string name = line.substr(7, line.find(' ', 7) - 7);
            if (line[2] == 'H') {
                if (!families_done.insert(name).second) return fault("a family twice");
                current = name;
            } else {
                if (name != current) return fault("TYPE of another family");
                std::string type = line.substr(std::min(line.size(), 8 + name.size()));
                if (type != "gauge" && type != "counter")
                    return fault("a type other than gauge or counter");
                typed = name;
            }
            continue;
        }
        size_t i = 0;
        while (i < line.size() && name_char(line[i])) i++;
        std::string name = line.substr(0, i);
        if (name.empty()) return fault("a sample without a name");
        if (name != current) return fault("a sample outside its family");
        if (name != typed) return fault("a sample before its TYPE");
        std::string labels;
        if (i < line.size() && line[i] == '{') {
            size_t start = i;
            std::string why = read_labels(line, i);
            if (!why.empty()) return fault(why);
            labels = line.substr(start, i - start);
        }
        if (i >= line.size() || line[i] != ' ') return fault("no blank before the value");
        if (!good_value(line.substr(i + 1))) return fault("a value Prometheus does not take");
        if (!series.insert(name + labels).second) return fault("a series twice");
        if (samples != nullptr) samples->push_back(line);
    }
    return "";
}
