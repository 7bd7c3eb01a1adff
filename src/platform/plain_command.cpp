#include "platform/plain_command.h"

#include <cstring>

namespace {

bool is_plain_char(char ch) {
    if ((ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9'))
        return true;
    return strchr("-_./=:,+@%", ch) != nullptr && ch != '\0';
}

bool is_blank(char ch) {
    return ch == ' ' || ch == '\t';
}

bool is_name_start(char ch) {
    return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || ch == '_';
}

bool is_name_char(char ch) {
    return is_name_start(ch) || (ch >= '0' && ch <= '9');
}

// The length of the shell name at the front of entry when '=' follows it,
// else 0.
size_t variable_name_length(const char* entry) {
    if (!is_name_start(entry[0])) return 0;
    size_t n = 1;
    while (is_name_char(entry[n])) ++n;
    return entry[n] == '=' ? n : 0;
}

bool named(const char* entry, size_t len, const char* name) {
    return strlen(name) == len && strncmp(entry, name, len) == 0;
}

}  // namespace

bool plain_command_shell_word(std::string_view word) {
    static constexpr std::string_view k_words[] = {
        ".",      ":",       "[",        "alias",    "bg",     "break",  "case",  "cd",
        "chdir",  "command", "continue", "do",       "done",   "echo",   "elif",  "else",
        "esac",   "eval",    "exec",     "exit",     "export", "false",  "fg",    "fi",
        "for",    "getopts", "hash",     "if",       "in",     "jobs",   "kill",  "local",
        "printf", "pwd",     "read",     "readonly", "return", "set",    "shift", "test",
        "then",   "times",   "trap",     "true",     "type",   "ulimit", "umask", "unalias",
        "unset",  "until",   "wait",     "while",
    };
    for (std::string_view w : k_words)
        if (word == w) return true;
    return false;
}

bool plain_command_split(std::string_view line, plain_command& out) {
    if (line.size() >= plain_command::k_max_text) return false;
    out.argc = 0;
    size_t len = 0;
    size_t i = 0;
    while (i < line.size()) {
        if (is_blank(line[i])) {
            ++i;
            continue;
        }
        if (out.argc == plain_command::k_max_words) return false;
        out.argv[out.argc++] = out.text + len;
        for (; i < line.size() && !is_blank(line[i]); ++i) {
            if (!is_plain_char(line[i])) return false;
            out.text[len++] = line[i];
        }
        out.text[len++] = '\0';
    }
    out.argv[out.argc] = nullptr;
    if (out.argc == 0) return false;
    // A leading NAME=value is an assignment; any '=' in the first word is
    // left to the shell rather than telling the two apart here.
    std::string_view first = out.argv[0];
    return first.find('=') == std::string_view::npos && !plain_command_shell_word(first);
}

bool plain_command_env(char* const* env, const char** pwd) {
    *pwd = nullptr;
    bool path = false;
    for (size_t i = 0; env[i] != nullptr; ++i) {
        const char* e = env[i];
        size_t n = variable_name_length(e);
        if (n == 0) return false;
        if (named(e, n, "IFS") || named(e, n, "PPID") || named(e, n, "OPTIND")) return false;
        for (size_t j = 0; j < i; ++j)
            if (strncmp(env[j], e, n + 1) == 0) return false;
        // The shell reads a '%' in PATH as an option of its own.
        if (named(e, n, "PATH")) path = e[n + 1] != '\0' && strchr(e, '%') == nullptr;
        if (named(e, n, "PWD")) *pwd = e + n + 1;
    }
    return path;
}
