// The configuration check of zeb -t: reads a file with the agent's own
// reader and overlay (config_read_text, jparse_value, config_apply) and says,
// with line and column, where the agent will not do what the text says
// (problems) and what it forgives (notes). What exists and what each key
// takes comes from the overlay itself, so the check cannot disagree with the
// agent. Main thread; opens nothing but the file (and, for the commands'
// first words, stat and access on the file system); allocates freely.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "config/config.h"

struct config_finding {
    int line = 0;  // from 1; 0: about the file as a whole
    int column = 0;
    bool note = false;  // accepted as written, but worth knowing
    std::string text;
};

class config_check {
  public:
    config_check();
    ~config_check();
    config_check(const config_check&) = delete;
    config_check& operator=(const config_check&) = delete;

    // Reads the file over the defaults as config_load does and finds what the
    // reader and the overlay did not take as written. named: the path came
    // from -c, so that a file that cannot be read is a problem; otherwise a
    // missing one only means that the defaults apply.
    void read(const char* path, bool named);

    // The record as the agent would run with it.
    const config& settings() const { return *cfg_; }

    // A setting that the agent uses as another value than the stored one (a
    // clamp): the problem "<section>.<key> 0 counts as 1" at the key, when
    // the file gave it and used differs from stored.
    void counts_as(const char* section, const char* key, int32_t stored, int32_t used);

    // A problem with what a top-level key names, found outside the file (a
    // key file that cannot be used): text as it stands, at the key.
    void key_problem(const char* key, const std::string& text);

    // One report holds fit entries of a list whose taken entries number
    // configured: when more were taken, the problem "<section>.<key>: 32 hosts
    // configured, 14 fit in one report; hosts 15 to 32 are left out" at the
    // first that does not fit.
    void fits(const char* section, const char* key, int32_t configured, int32_t fit,
              const char* unit, const char* units);

    // The problem "<section>.<key>[N]: text" at the entry of that list that
    // the overlay took as number index (from 0).
    void entry_problem(const char* section, const char* key, int32_t index,
                       const std::string& text);

    // Judges the first word of every check command that is taken, looking
    // bare names up in path_env (nullptr: the shell's default path).
    void check_commands(const char* path_env);

    // The findings so far in text order (those about the whole file first).
    std::vector<config_finding> findings() const;
    int problems() const;
    int notes() const;

    // Writes every finding as "<shown>:L:C: text" ("note: " before a note's
    // text), then the closing line ("<shown>: ok", "<shown>: 3 problems, 1
    // note" or, for a default path that does not exist, "<shown>: no
    // configuration file; defaults apply"). Returns the exit status: 0
    // without a problem, 1 otherwise.
    int report(FILE* out, const char* shown) const;

  private:
    struct state;
    std::unique_ptr<config> cfg_;  // too big for a stack
    std::unique_ptr<state> st_;
};

// What is wrong with a check command's first word, or "" when nothing is:
// an absolute path that does not exist, is a directory or is not
// executable, or a bare name found in no directory of path_env (nullptr: the
// shell's default path). A builtin, a relative path and a command that
// starts with shell syntax (quotes, '$', '(', an assignment, ...) are not
// judged.
std::string config_command_problem(const char* command, const char* path_env);
