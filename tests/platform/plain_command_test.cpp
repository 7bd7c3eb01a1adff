// Command lines started without the shell: which lines count as plain
// words, that a plain line runs exactly as /bin/sh -c would run it (status
// and output, a missing or unusable program included), and that no shell
// starts for it.
#include "platform/plain_command.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "platform/child.h"
#include "support/files.h"
#include "support/namespaces.h"

namespace {

TEST(plain_command, only_plain_words_leave_the_shell_out) {
    struct row {
        const char* line;
        bool plain;
    };
    const row rows[] = {
        {"check_dummy 0 ok", true},
        {"  /usr/lib/nagios/plugins/check_load -w 5,4,3 -c 10,8,6  ", true},
        {"prog --opt=a:b,c+d@e%f_g.h", true},
        {"", false},
        {"   ", false},
        {"echo 'quoted'", false},
        {"echo \"quoted\"", false},
        {"echo a\\ b", false},
        {"echo $HOME", false},
        {"echo `id`", false},
        {"ls *.txt", false},
        {"ls file?", false},
        {"ls [ab]", false},
        {"echo x > out", false},
        {"cat < in", false},
        {"true; false", false},
        {"true && false", false},
        {"sleep 1 &", false},
        {"a | b", false},
        {"(true)", false},
        {"echo ~", false},
        {"echo ~root", false},
        {"echo x # comment", false},
        {"echo a\nb", false},
        {"LANG=C prog", false},
        {"exit 3", false},  // builtins and keywords are the shell's own
        {"cd /tmp", false},
        {"exec prog", false},
        {"if", false},
        {"echo x", false},  // a builtin in the shell: it must print as the shell's does
    };
    for (const row& r : rows) {
        plain_command words;
        EXPECT_EQ(plain_command_split(r.line, words), r.plain) << "[" << r.line << "]";
    }
    plain_command words;
    ASSERT_TRUE(plain_command_split("  a  b\tc ", words));
    ASSERT_EQ(words.argc, 3u);
    EXPECT_STREQ(words.argv[0], "a");
    EXPECT_STREQ(words.argv[2], "c");
    EXPECT_EQ(words.argv[3], nullptr);
}

struct outcome {
    bool started;
    int status;
    std::string out;
};

outcome run(const std::string& line, bool through_shell) {
    child_spec spec;
    if (through_shell)
        spec.shell_command = line.c_str();
    else
        spec.command = line.c_str();
    spec.stderr_to_null = true;
    spec.timeout_s = 10;
    char out[4096];
    child_result r = child_run(spec, out, sizeof out - 1);
    return {r.started, r.status, std::string(out, r.len)};
}

// Each line both ways: as a check or a server command runs it, and through
// /bin/sh -c.
TEST(plain_command, runs_as_the_shell_would) {
    std::string dir = temp_dir();
    std::string script = dir + "/script";
    std::string unusable = dir + "/not-executable";
    FILE* f = fopen(script.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fputs("#!/bin/sh\necho \"$# $1 $2\"\nexit 4\n", f);
    fclose(f);
    chmod(script.c_str(), 0755);
    f = fopen(unusable.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fputs("#!/bin/sh\necho never\n", f);
    fclose(f);
    chmod(unusable.c_str(), 0644);

    const std::string lines[] = {
        "env",  // the environment the shell hands on, PWD included
        "/bin/pwd",
        "printf %s| a b",
        "true",
        "false",
        script + " one  two",
        "nosuch-program-for-this-test x",  // 127
        dir + "/missing",                  // 127
        unusable,                          // 126
        dir,                               // a directory: 126
        "sh -c exit",
        "echo $0",  // the shell's own, for comparison
    };
    // The shell hands the environment on in an order of its own.
    auto sorted_lines = [](const std::string& text) {
        std::vector<std::string> v;
        std::istringstream in(text);
        for (std::string l; std::getline(in, l);) v.push_back(l);
        std::sort(v.begin(), v.end());
        return v;
    };
    for (const std::string& line : lines) {
        outcome direct = run(line, false), shell = run(line, true);
        if (line == "env") {
            EXPECT_EQ(sorted_lines(direct.out), sorted_lines(shell.out));
            direct.out = shell.out;
        }
        EXPECT_TRUE(direct.started) << line;
        EXPECT_EQ(direct.started, shell.started) << line;
        EXPECT_EQ(direct.status, shell.status) << line;
        EXPECT_EQ(direct.out, shell.out) << line;
    }
    EXPECT_EQ(WEXITSTATUS(run("nosuch-program-for-this-test", false).status), 127);
    EXPECT_EQ(WEXITSTATUS(run(unusable, false).status), 126);
}

// /bin/sh replaced, in a mount namespace of the test's own, by a shell that
// leaves a mark: a line of plain words leaves none, a line with shell syntax
// or a program that cannot start does.
TEST(plain_command, plain_words_start_no_shell) {
    std::string dir = temp_dir();
    std::string mark = dir + "/shell-ran";
    std::string shell = dir + "/sh";
    std::string failed;
    std::string plain_out, marked_after_plain, marked_after_syntax, marked_after_missing;
    std::string refused = in_namespaces(CLONE_NEWNS, [&] {
        // The real shell under another name, reached by the wrapper.
        std::string real = dir + "/real-sh";
        if (system(("cp /bin/sh '" + real + "'").c_str()) != 0) {
            failed = "cannot copy /bin/sh";
            return;
        }
        FILE* f = fopen(shell.c_str(), "w");
        if (f == nullptr) {
            failed = "cannot write the wrapper";
            return;
        }
        fprintf(f, "#!%s\necho ran >> '%s'\nexec '%s' \"$@\"\n", real.c_str(), mark.c_str(),
                real.c_str());
        fclose(f);
        chmod(shell.c_str(), 0755);
        char target[4096];
        if (realpath("/bin/sh", target) == nullptr ||
            mount(shell.c_str(), target, nullptr, MS_BIND, nullptr) != 0) {
            failed = "SKIP cannot bind a file over /bin/sh here";
            return;
        }
        plain_out = run("/bin/echo plain words", false).out;
        marked_after_plain = read_text_file(mark);
        (void)run("/bin/echo $HOME", false);
        marked_after_syntax = read_text_file(mark);
        (void)run("nosuch-program-for-this-test", false);
        marked_after_missing = read_text_file(mark);
        umount(target);
    });
    if (!refused.empty()) GTEST_SKIP() << refused;
    if (failed.rfind("SKIP ", 0) == 0) GTEST_SKIP() << failed.substr(5);
    ASSERT_EQ(failed, "");
    EXPECT_EQ(plain_out, "plain words\n");
    EXPECT_EQ(marked_after_plain, "") << "a shell started for plain words";
    EXPECT_EQ(marked_after_syntax, "ran\n");
    EXPECT_EQ(marked_after_missing, "ran\nran\n");
}

}  // namespace
