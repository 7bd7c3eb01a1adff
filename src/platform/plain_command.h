// Command lines that need no shell. A line of plain words (letters, digits
// and -_./=:,+@%, split at blanks) means to /bin/sh only "run this program
// with these arguments", so it can be started directly, without the cost of
// a shell in between; anything else the shell may read differently (quotes,
// expansions, globs, redirections, lists, comments, assignments, builtins,
// keywords) goes through the shell. Pure; any thread; nothing allocates.
#pragma once

#include <cstddef>
#include <string_view>

struct plain_command {
    // Longer lines, or more words, go through the shell.
    static constexpr size_t k_max_text = 512;
    static constexpr size_t k_max_words = 64;
    char text[k_max_text];              // the words, each terminated
    const char* argv[k_max_words + 1];  // into text, ended by nullptr
    size_t argc = 0;
};

// True when line is plain words whose first is neither a shell builtin, a
// keyword nor an assignment; then out holds the words.
bool plain_command_split(std::string_view line, plain_command& out);

// True when the shell runs word itself as a builtin or reads it as a keyword
// at the start of a command (dash's list).
bool plain_command_shell_word(std::string_view word);

// Whether a program started directly can be given the environment that
// /bin/sh would hand it. The shell drops entries that are not NAME=value
// with a shell name, keeps the last of a name given twice, resets IFS, PPID
// and OPTIND, searches a default path when PATH is unset or empty and reads
// a '%' in PATH as an option of its own: false
// for an env where any of that would change something. Otherwise the shell
// passes env on except for PWD, which it keeps when it is absolute and names
// the working directory and else sets from getcwd; *pwd is env's PWD value,
// or nullptr when it has none, for the caller to judge.
bool plain_command_env(char* const* env, const char** pwd);
