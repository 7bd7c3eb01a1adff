#include "support/auth_keys.h"

#include <sys/stat.h>
#include <time.h>

#include <cstdio>
#include <random>
#include <sstream>

#include "support/agent_run.h"
#include "support/files.h"

namespace {

std::string tool() {
    return std::string("python3 '") + ZEB_SOURCE_DIR + "/tests/support/auth_tool.py'";
}

std::string to_hex(const std::string& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

std::string from_hex(const std::string& hex) {
    std::string out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    return out;
}

}  // namespace

std::string new_key() {
    static const char alphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::random_device rd;
    std::string key;
    for (int i = 0; i < 43; i++) key += alphabet[rd() % 64];
    return key + "=";
}

std::string auth_time_text(double offset) {
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    char text[64];
    snprintf(text, sizeof text, "%.3f",
             static_cast<double>(ts.tv_sec) + ts.tv_nsec * 1e-9 + offset);
    return text;
}

std::string key_file_text(const std::string& text, mode_t mode) {
    std::string path = write_temp_file("zeb.key", text);
    chmod(path.c_str(), mode);
    return path;
}

std::string key_file(const std::vector<std::string>& keys, mode_t mode) {
    std::string text;
    for (const auto& k : keys) text += k + "\n";
    return key_file_text(text, mode);
}

std::string py_signed_frame(const std::string& key_path, const std::string& type,
                            const std::string& text) {
    run_result r = run_shell(tool() + " sign '" + key_path + "' " + type, text);
    return r.code == 0 ? from_hex(r.out) : "";
}

std::vector<std::string> py_verdicts(const std::string& key_path,
                                     const std::vector<std::string>& frames) {
    std::string input;
    for (const auto& f : frames) input += to_hex(f) + "\n";
    run_result r = run_shell(tool() + " verify '" + key_path + "'", input);
    std::vector<std::string> out;
    std::istringstream lines(r.out);
    for (std::string line; std::getline(lines, line);) out.push_back(line);
    if (r.code != 0) out.push_back("tool failed");
    return out;
}
