// Runs a piece of a test in a forked child, so that what it changes about
// its own process (a new mount or network namespace, sysctls inside it,
// dropped privileges) goes away with the child.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>

// body's text comes back: "" for success, "SKIP reason" when the kernel
// refused what the test needs, anything else describes a failure. The child
// ends with _exit, so nothing of the parent's runs twice at its exit.
inline std::string in_child(const std::function<std::string()>& body) {
    int fds[2];
    if (pipe(fds) != 0) return "pipe failed";
    pid_t pid = fork();
    if (pid < 0) return "fork failed";
    if (pid == 0) {
        close(fds[0]);
        std::string s = body();
        (void)!write(fds[1], s.data(), s.size());
        _exit(0);
    }
    close(fds[1]);
    std::string got;
    char buf[4096];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status)) return "the child died: " + got;
    return got;
}

// Skips on "SKIP ..." and expects "" otherwise.
#define EXPECT_CHILD_OK(result)                      \
    do {                                             \
        std::string child_result_ = (result);        \
        if (child_result_.rfind("SKIP ", 0) == 0) {  \
            GTEST_SKIP() << child_result_.substr(5); \
        }                                            \
        EXPECT_EQ(child_result_, "");                \
    } while (0)
