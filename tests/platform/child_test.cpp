/*
 * Runs real shell commands through child_run and checks the captured output, the raw wait status
 * and the flags that tell why a child ended. Most tests go through run_shell, which owns the
 * output buffer and hands back a copy of the bytes read. The timeout and stop tests start a 30
 * second sleep and require a return within 5 seconds, so a child that is merely waited for fails
 * them.
 */
#include "platform/child.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>

#include "support/fake_server.h"

namespace {

struct run_out {
    child_result r;
    std::string text;
};

// A timeout_s of 0 sets no time limit: the stop test passes it and expects timed_out to stay
// false.
run_out run_shell(const char* cmd, size_t cap = 4095, int timeout_s = 0,
                  const stop_event* stop = nullptr) {
    std::string buf(cap, '\0');
    child_spec spec;
    spec.shell_command = cmd;
    spec.timeout_s = timeout_s;
    run_out o;
    o.r = child_run(spec, buf.data(), cap, stop);
    o.text = buf.substr(0, o.r.len);
    return o;
}

}  // namespace

TEST(child, reads_output_and_returns_wait_status) {
    // out is standard output alone, so the case that echoes to standard error expects an empty
    // text.
    struct exit_case {
        const char* cmd;
        std::string out;
        int code;
    } cases[] = {
        {"printf hello", "hello", 0},
        {"printf 'a\\nb\\n'; exit 2", "a\nb\n", 2},
        {"exit 255", "", 255},
        {"echo oops >&2; exit 3", "", 3},
    };
    for (const auto& c : cases) {
        run_out o = run_shell(c.cmd);
        ASSERT_TRUE(o.r.started);
        EXPECT_EQ(o.text, c.out) << c.cmd;
        ASSERT_TRUE(WIFEXITED(o.r.status));
        EXPECT_EQ(WEXITSTATUS(o.r.status), c.code) << c.cmd;
    }
    // $$ is the shell's own pid, so the signal ends the direct child and the status must say so
    // instead of giving an exit code.
    run_out sig = run_shell("kill -9 $$");
    ASSERT_TRUE(WIFSIGNALED(sig.r.status));
    EXPECT_EQ(WTERMSIG(sig.r.status), SIGKILL);
}

TEST(child, stops_reading_at_the_cap_and_does_not_wait_for_the_rest) {
    // yes never ends by itself: its next write after the pipe is closed gets
    // SIGPIPE, which ends it, as every child starts with the default
    // handlers. exec, so that the status is yes's own and not a shell's.
    run_out o = run_shell("exec yes abc", 4095);
    EXPECT_EQ(o.r.len, 4095u);
    EXPECT_EQ(o.text.substr(0, 8), "abc\nabc\n");
    ASSERT_TRUE(WIFSIGNALED(o.r.status)) << "status " << o.r.status;
    EXPECT_EQ(WTERMSIG(o.r.status), SIGPIPE);
}

TEST(child, argv_runs_without_a_shell) {
    // A shell would split this at the semicolon and expand $HOME.
    const char* argv[] = {"printf", "%s", "a;b $HOME", nullptr};
    child_spec spec;
    spec.argv = argv;
    char buf[64];
    child_result r = child_run(spec, buf, sizeof buf);
    ASSERT_TRUE(r.started);
    EXPECT_EQ(std::string(buf, r.len), "a;b $HOME");

    const char* missing[] = {"no-such-program-zeb", nullptr};
    spec.argv = missing;
    EXPECT_FALSE(child_run(spec, buf, sizeof buf).started);
}

TEST(child, timeout_kills_the_whole_group) {
    std::string pidfile = write_temp_file("pid", "");
    // The sleep is a grandchild that killing the shell alone would leave running; wait keeps the
    // shell alive until the timeout.
    std::string cmd = "sleep 30 & echo $! > " + pidfile + "; echo started; wait";
    double t0 = mono_now();
    run_out o = run_shell(cmd.c_str(), 4095, 1);
    EXPECT_LT(mono_now() - t0, 5.0);
    EXPECT_TRUE(o.r.timed_out);
    EXPECT_EQ(o.text, "started\n");
    std::ifstream f(pidfile);
    pid_t grandchild = 0;
    f >> grandchild;
    ASSERT_GT(grandchild, 0);
    // The grandchild may vanish slightly after child_run returns, so poll for about a second.
    for (int i = 0; i < 100 && !process_gone(grandchild); i++) usleep(10000);
    EXPECT_TRUE(process_gone(grandchild));
}

TEST(child, stop_request_kills_a_child_that_closed_its_output) {
    stop_event stop;
    std::thread stopper([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        stop.request();
    });
    double t0 = mono_now();
    // Closing standard output gives the reader end of file while the child lives on, so the stop
    // must also work after reading is over.
    run_out o = run_shell("exec >&-; sleep 30", 4095, 0, &stop);
    stopper.join();
    EXPECT_LT(mono_now() - t0, 5.0);
    EXPECT_TRUE(o.r.stopped);
    EXPECT_FALSE(o.r.timed_out);
    int status;
    EXPECT_EQ(waitpid(-1, &status, WNOHANG), -1);  // nothing left to reap
}
