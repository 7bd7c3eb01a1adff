// The set of children with real children: exits taken at the child's own
// end, deadlines, the stop, children given up, several at once, output
// bounds and lines, standard input, and the reaping of strays.
#include "platform/child_set.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/text_file.h"
#include "support/fake_server.h"

namespace {

// Keeps a copy of each piece it is handed. The length check also shows that a piece is
// NUL-terminated at len and has no NUL inside.
struct collected : child_line_sink {
    std::vector<std::string> pieces;
    void line(const char* piece, size_t len) override {
        EXPECT_EQ(strlen(piece), len);
        pieces.emplace_back(piece, len);
    }
};

// Only pointers are stored: cmd has to live until start() returns, and out until the child's
// result is complete, because output is written there while the child runs.
child_spec shell(const char* cmd, char* out = nullptr, size_t cap = 0, int timeout_s = 0) {
    child_spec spec;
    spec.shell_command = cmd;
    spec.out = out;
    spec.cap = cap;
    spec.timeout_s = timeout_s;
    return spec;
}

// True once pid has no process (reaped) within timeout_ms.
bool wait_gone(pid_t pid, int timeout_ms) {
    for (int waited = 0; waited < timeout_ms; waited += 10) {
        // Signal 0 delivers nothing and just asks whether the pid exists. A zombie still exists,
        // so this turns true after the reaping, not at the death.
        if (kill(pid, 0) != 0) return true;
        usleep(10000);
    }
    return false;
}

}  // namespace

TEST(child_set, result_comes_at_the_childs_exit_whoever_holds_the_pipe) {
    // Each child exits at once and leaves a process that holds its output:
    // in its group, in a session of its own, and writing on after the exit.
    const char* cmds[] = {
        "sleep 3 & echo OK started",
        "(setsid sleep 3 &); echo OK started",
        "(while :; do echo more; sleep 0.01; done) & echo OK started",
    };
    for (const char* cmd : cmds) {
        child_set set;
        char out[256];
        int id = set.start(shell(cmd, out, sizeof out));
        ASSERT_GE(id, 0);
        double t0 = mono_now();
        ASSERT_TRUE(set.wait_all());
        // The first two holders keep the pipe open for 3 s and the third has no end of its own, so
        // a set that read to end of file would miss this limit.
        EXPECT_LT(mono_now() - t0, 2.0) << cmd;
        child_result r = set.take(id);
        EXPECT_FALSE(r.timed_out);
        ASSERT_TRUE(WIFEXITED(r.status)) << cmd;
        EXPECT_EQ(WEXITSTATUS(r.status), 0);
        // Only the 11 bytes of "OK started\n" are compared, since the third command's loop may
        // have added more output behind them.
        EXPECT_EQ(std::string(out, r.len).substr(0, 11), "OK started\n") << cmd;
    }
}

TEST(child_set, deadline_kills_the_group_and_keeps_what_was_read) {
    std::string pidfile = write_temp_file("pid", "");
    // The background sleep stays in the shell's process group and its pid goes to the file, so the
    // test can check that the kill reached it too. Ignoring SIGTERM means that the shell does not
    // end by a polite request.
    std::string cmd = "sleep 30 & echo $! > " + pidfile + "; echo started; trap '' TERM; wait";
    child_set set;
    char out[64];
    // The two children share one buffer, slow in bytes 0 to 31 and fast in 32 to 63, so output
    // stored for the wrong child would show.
    int fast = set.start(shell("echo quick", out + 32, 32));
    int slow = set.start(shell(cmd.c_str(), out, 32, 1));
    ASSERT_GE(fast, 0);
    ASSERT_GE(slow, 0);
    double t0 = mono_now();
    set.wait_all();
    double took = mono_now() - t0;
    // Slightly under the 1 s deadline, because the clock is read after the child was started.
    EXPECT_GE(took, 0.9);
    EXPECT_LT(took, 3.0);
    child_result r = set.take(slow);
    EXPECT_TRUE(r.timed_out);
    EXPECT_FALSE(r.abandoned);
    EXPECT_TRUE(WIFSIGNALED(r.status) && WTERMSIG(r.status) == SIGKILL);
    EXPECT_EQ(std::string(out, r.len), "started\n");
    child_result q = set.take(fast);
    EXPECT_FALSE(q.timed_out);
    EXPECT_EQ(std::string(out + 32, q.len), "quick\n");
    pid_t grandchild = wait_pid_file(pidfile, 5000);
    ASSERT_GT(grandchild, 0);
    // The sleep is the shell's child, not the set's, so whichever process adopts it does the
    // reaping; that may take a moment, hence the polling.
    EXPECT_TRUE(wait_gone(grandchild, 2000) || process_gone(grandchild));
}

TEST(child_set, stop_kills_every_child_and_no_new_one_starts) {
    stop_event stop;
    child_set set(&stop);
    std::vector<int> ids;
    // One plain child, one that closes its standard output early, so that the end of its pipe
    // comes long before its exit, and one that ignores the usual signals.
    for (const char* cmd : {"sleep 30", "exec >&-; sleep 30", "trap '' TERM INT HUP; sleep 30"})
        ids.push_back(set.start(shell(cmd)));
    // The stop comes from another thread because this one is blocked in wait_all() by then.
    std::thread stopper([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        stop.request();
    });
    double t0 = mono_now();
    EXPECT_FALSE(set.wait_all());
    stopper.join();
    EXPECT_LT(mono_now() - t0, 2.0);
    for (int id : ids) {
        ASSERT_TRUE(set.done(id));
        child_result r = set.take(id);
        EXPECT_TRUE(r.stopped);
        EXPECT_FALSE(r.timed_out);
        EXPECT_TRUE(WIFSIGNALED(r.status) && WTERMSIG(r.status) == SIGKILL);
    }
    EXPECT_LT(set.start(shell("true")), 0);
    int status;
    // A child still running would give 0 here, and an unreaped one its pid; -1 means that the
    // process has no children at all.
    EXPECT_EQ(waitpid(-1, &status, WNOHANG), -1);  // nothing left to reap
}

// A child stuck in the kernel past SIGKILL cannot be made on purpose; a child
// that the set is told not to wait for takes the same road from there.
TEST(child_set, a_child_given_up_is_never_waited_for_and_reaped_when_it_ends) {
    std::string pidfile = write_temp_file("pid", "");
    std::string cmd = "echo $$ > " + pidfile + "; exec sleep 1";
    child_set set;
    child_spec spec = shell(cmd.c_str());
    spec.name = "df";
    int id = set.start(spec);
    ASSERT_GE(id, 0);
    pid_t pid = wait_pid_file(pidfile, 5000);
    ASSERT_GT(pid, 0);
    EXPECT_TRUE(set.alive("df"));
    EXPECT_FALSE(set.alive("ping"));

    set.abandon(id);
    double t0 = mono_now();
    EXPECT_TRUE(set.wait_all());
    EXPECT_LT(mono_now() - t0, 0.5) << "waited for a child given up";
    child_result r = set.take(id);
    EXPECT_TRUE(r.abandoned);
    EXPECT_EQ(r.status, -1);
    EXPECT_TRUE(set.alive("df")) << "a second df would start beside the first";

    // Still watched: reaped when it ends, with no wait of its own.
    for (int i = 0; i < 300 && set.alive("df"); ++i) (void)set.wait({}, 10);
    EXPECT_FALSE(set.alive("df"));
    EXPECT_EQ(kill(pid, 0), -1) << "left as a zombie";
    EXPECT_EQ(set.pending(), 0);
}

TEST(child_set, several_children_run_at_once) {
    // No stop event, and room for 8 children.
    child_set set(nullptr, 8);
    char out[8][16];
    int ids[8];
    for (int i = 0; i < 8; ++i) {
        std::string cmd = "sleep 1; echo " + std::to_string(i);
        ids[i] = set.start(shell(cmd.c_str(), out[i], sizeof out[i]));
        ASSERT_GE(ids[i], 0);
    }
    EXPECT_LT(set.start(shell("true")), 0) << "a full set takes no more";
    double t0 = mono_now();
    ASSERT_TRUE(set.wait_all());
    // One after another, the eight sleeps would take 8 s.
    EXPECT_LT(mono_now() - t0, 3.0);
    for (int i = 0; i < 8; ++i) {
        child_result r = set.take(ids[i]);
        EXPECT_EQ(std::string(out[i], r.len), std::to_string(i) + "\n");
    }
}

TEST(child_set, output_bound_closes_the_pipe) {
    child_set set;
    // The child can fill all 4095 bytes: no place is kept back for a terminating NUL.
    std::string out(4095, '\0');
    // yes never ends by itself. Once the buffer is full and the pipe closed, its next write fails
    // and ends it; the 10 s deadline is there to bound a failure.
    int id = set.start(shell("yes abc", out.data(), out.size(), 10));
    ASSERT_TRUE(set.wait_all());
    child_result r = set.take(id);
    EXPECT_FALSE(r.timed_out) << "the writer was not ended by the closed pipe";
    EXPECT_EQ(r.len, 4095u);
    EXPECT_EQ(out.substr(0, 8), "abc\nabc\n");
}

TEST(child_set, lines_come_in_pieces_like_a_line_buffer_with_no_cap) {
    // 200,000 short lines (over a megabyte), then a line of 1,100 bytes and
    // an unterminated tail.
    const char* cmd = "seq 1 200000; head -c 1100 /dev/zero | tr '\\0' x; echo; printf tail";
    collected got;
    child_set set;
    child_spec spec = shell(cmd);
    spec.lines = &got;
    int id = set.start(spec);
    ASSERT_TRUE(set.wait_all());
    EXPECT_TRUE(WIFEXITED(set.take(id).status));
    // The long line makes three pieces, 511 + 511 + 78 = 1100 bytes with the newline on the last,
    // and the tail makes one more.
    ASSERT_EQ(got.pieces.size(), 200000u + 3 + 1);
    EXPECT_EQ(got.pieces[0], "1\n");
    EXPECT_EQ(got.pieces[199999], "200000\n");
    EXPECT_EQ(got.pieces[200000], std::string(511, 'x'));
    EXPECT_EQ(got.pieces[200001], std::string(511, 'x'));
    EXPECT_EQ(got.pieces[200002], std::string(78, 'x') + "\n");
    EXPECT_EQ(got.pieces[200003], "tail");

    // The same pieces as line_reader gives for the text held whole.
    std::string text = "a\n" + std::string(1500, 'b') + "\nc";
    collected fed;
    // Feeding single bytes shows that the pieces do not depend on how reads happen to split the
    // text; flush() then hands over the unterminated "c".
    for (char ch : text) fed.feed(&ch, 1);
    fed.flush();
    std::vector<std::string> want;
    line_reader lines(text);
    char buf[LINE_SIZE];
    while (lines.next(buf)) want.emplace_back(buf);
    EXPECT_EQ(fed.pieces, want);
}

TEST(child_set, standard_input_is_dev_null) {
    child_set set;
    char out[64];
    // wc prints 0 because /dev/null is at its end at once. With an inherited terminal or pipe it
    // could wait for input until the 5 s deadline.
    int id = set.start(shell("readlink /proc/self/fd/0; wc -c", out, sizeof out, 5));
    ASSERT_TRUE(set.wait_all());
    child_result r = set.take(id);
    EXPECT_FALSE(r.timed_out) << "a reader of standard input was left waiting";
    EXPECT_EQ(std::string(out, r.len), "/dev/null\n0\n");
}

// The stop is wait()'s answer, not only a flag: a loop that waits until its
// work is done must see it, or it spins once the wait returns at once.
TEST(child_set, wait_returns_the_stop_at_once_and_every_time_after) {
    int fds[2];
    ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
    stop_event stop;
    child_set set(&stop);
    int id = set.start(shell("sleep 30"));
    ASSERT_GE(id, 0);
    struct pollfd mine[1] = {{fds[0], POLLIN, 0}};
    EXPECT_EQ(set.wait(mine, 20), 0);
    std::thread stopper([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        stop.request();
    });
    double t0 = mono_now();
    EXPECT_EQ(set.wait(mine, 10000), child_set::k_stopped);
    stopper.join();
    EXPECT_LT(mono_now() - t0, 2.0);
    ASSERT_EQ(write(fds[1], "x", 1), 1);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(set.wait(mine, 10000), child_set::k_stopped);
    EXPECT_LT(mono_now() - t0, 3.0);
    EXPECT_EQ(set.start(shell("true")), -1);
    close(fds[0]);
    close(fds[1]);
}

TEST(child_set, wait_watches_the_callers_descriptors_too) {
    int fds[2];
    // Close-on-exec keeps the child from inheriting these ends.
    ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
    child_set set;
    int id = set.start(shell("sleep 2"));
    ASSERT_GE(id, 0);
    struct pollfd mine[1] = {{fds[0], POLLIN, 0}};
    // Neither the pipe nor the child has anything to report, so the wait runs out its 50 ms and
    // returns 0.
    EXPECT_EQ(set.wait(mine, 50), 0);
    ASSERT_EQ(write(fds[1], "x", 1), 1);
    double t0 = mono_now();
    EXPECT_EQ(set.wait(mine, 5000), 1);
    EXPECT_LT(mono_now() - t0, 1.0);
    EXPECT_TRUE(mine[0].revents & POLLIN);
    // The child is still sleeping, so it was the caller's descriptor that ended the wait.
    EXPECT_FALSE(set.done(id));
    EXPECT_EQ(set.next_done(), -1);
    set.kill_all();
    // Unlike a stop event, kill_all() leaves wait_all() returning true, though the child's result
    // is still marked stopped.
    ASSERT_TRUE(set.wait_all());
    EXPECT_EQ(set.next_done(), id);
    EXPECT_TRUE(set.take(id).stopped);
    close(fds[0]);
    close(fds[1]);
}

TEST(child_set, strays_are_reaped_and_the_sets_children_are_not) {
    child_set set;
    int id = set.start(shell("exit 7"));
    ASSERT_GE(id, 0);
    pid_t stray = fork();
    // _exit skips the exit handlers and stdio buffers copied from the test process.
    if (stray == 0) _exit(0);
    ASSERT_GT(stray, 0);
    usleep(300000);  // both have ended by now

    // The set's child has ended too and is a zombie at this point, so the reaper must tell the two
    // apart.
    EXPECT_GE(child_reap_strays(), 1);
    int status;
    EXPECT_EQ(waitpid(stray, &status, WNOHANG), -1) << "the stray was not reaped";
    ASSERT_TRUE(set.wait_all());
    child_result r = set.take(id);
    ASSERT_TRUE(WIFEXITED(r.status)) << "the set's own child was reaped by someone else";
    EXPECT_EQ(WEXITSTATUS(r.status), 7);
}

TEST(child_set, sets_on_several_threads_and_the_stray_reaper_together) {
    std::atomic<int> bad{0};
    auto worker = [&] {
        child_set set(nullptr, 4);
        for (int round = 0; round < 20; ++round) {
            char out[4][8];
            int ids[4];
            for (int i = 0; i < 4; ++i) ids[i] = set.start(shell("echo hi", out[i], sizeof out[i]));
            set.wait_all();
            for (int i = 0; i < 4; ++i) {
                child_result r = set.take(ids[i]);
                // Counted in an atomic because two workers run this at once. A child reaped by the
                // other thread would lose its exit status and show up here.
                if (!WIFEXITED(r.status) || std::string(out[i], r.len) != "hi\n") ++bad;
            }
        }
    };
    std::atomic<bool> reaping{true};
    std::thread reaper([&] {
        while (reaping) {
            child_reap_strays();
            usleep(1000);
        }
    });
    std::thread a(worker), b(worker);
    a.join();
    b.join();
    // Cleared after both workers have joined, so the reaper runs alongside all 160 children.
    reaping = false;
    reaper.join();
    EXPECT_EQ(bad.load(), 0);
}

TEST(child_set, a_spawn_that_cannot_start_is_not_started) {
    child_set set;
    // Started by argv rather than through a shell, since a shell would itself start and only then
    // exit with an error.
    const char* missing[] = {"no-such-program-zeb", nullptr};
    child_spec spec;
    spec.argv = missing;
    EXPECT_LT(set.start(spec), 0);
    child_spec empty;
    EXPECT_LT(set.start(empty), 0);
    // Failed starts leave no entry behind for wait_all() to wait on.
    EXPECT_EQ(set.pending(), 0);
}

TEST(child_set, ending_the_set_calls_no_line_sink) {
    double t0 = mono_now();
    {
        child_set set;
        auto sink = std::make_unique<collected>();
        child_spec spec = shell("echo early; exec sleep 5");
        spec.lines = sink.get();
        ASSERT_GE(set.start(spec), 0);
        usleep(100000);  // "early" waits in the pipe
        // spec.lines was copied into the set as a plain pointer that now dangles, so ending the
        // set must drop the waiting text instead of delivering it.
        sink.reset();    // the owner of the sink goes first, as at a stop
    }
    EXPECT_LT(mono_now() - t0, 2.0) << "the set waited for its child";
}
