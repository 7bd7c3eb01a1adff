// Helpers of the tests that run programs: the real agent's configuration
// file, a run of the agent, zeb-listen or a shell command to its end, and a
// clean end.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <string.h>
#include <sys/wait.h>

#include <string>
#include <vector>

#include "platform/child.h"
#include "support/fake_server.h"

// A configuration file with the port, the heartbeat interval and more
// top-level members (", \"key\": value ...").
inline std::string agent_config(int port, int interval, const std::string& extra = "") {
    return write_temp_file("zeb.json", "{\"hb_port\": " + std::to_string(port) +
                                           ", \"interval\": " + std::to_string(interval) + extra +
                                           "}");
}

// A "plugins" member for agent_config: the CPU, memory, disk and network
// monitors every `seconds` (3600: once at start, then not within a test),
// and the sections in more (", \"ping_monitor\": {...}").
inline std::string monitors_every(int seconds, const std::string& more = "") {
    std::string every = "{\"interval\": " + std::to_string(seconds) + "}";
    return ", \"plugins\": {\"cpu_monitor\": " + every + ", \"memory_monitor\": " + every +
           ", \"disk_monitor\": " + every + ", \"network_monitor\": " + every + more + "}";
}

// What a run of a program to its end left: its exit status (-1 when a
// signal ended it, -2 when it still ran at the timeout and was killed) and
// what it wrote to standard output and standard error.
struct run_result {
    int code = -2;
    std::string out, err;
};

// Runs program (default: the built zeb) with args and env as agent_process
// takes them, to its end or at most timeout_ms.
inline run_result run_to_end(const std::vector<std::string>& args,
                             const std::vector<std::string>& env = {}, int timeout_ms = 20000,
                             const std::string& program = "") {
    agent_process p(args, env, program);
    run_result r;
    auto st = p.wait_exit(timeout_ms);
    if (st) r.code = agent_process::exit_code(*st);
    r.out = p.stdout_text();
    r.err = p.stderr_text();
    return r;
}

// Runs a shell command line to its end, at most timeout_s, with input as
// its standard input; its exit status (-1 when it did not exit by itself)
// and the first MiB of its standard output. Its standard error is the
// test's own unless the command line sends it elsewhere ("2>&1").
inline run_result run_shell(const std::string& cmd, const std::string& input = "",
                            int timeout_s = 30) {
    std::string from = input.empty() ? "/dev/null" : write_temp_file("input", input);
    std::string line = "exec <'" + from + "'; " + cmd;
    std::string out(1 << 20, '\0');
    child_spec spec;
    spec.shell_command = line.c_str();
    spec.timeout_s = timeout_s;
    child_result c = child_run(spec, out.data(), out.size());
    run_result r;
    r.code = c.started && WIFEXITED(c.status) ? WEXITSTATUS(c.status) : -1;
    r.out = out.substr(0, c.len);
    return r;
}

// The process must end with exit status `status` within timeout_ms;
// otherwise the failure says how it ended, or that it did not, and what it
// wrote to standard error. ASSERT_TRUE(ends_with_status(p, 0, 3000)).
inline testing::AssertionResult ends_with_status(agent_process& p, int status, int timeout_ms) {
    auto st = p.wait_exit(timeout_ms);
    if (!st)
        return testing::AssertionFailure() << "still running after " << timeout_ms << " ms\n"
                                           << p.stderr_text();
    if (WIFSIGNALED(*st))
        return testing::AssertionFailure() << "ended by SIG" << sigabbrev_np(WTERMSIG(*st)) << "\n"
                                           << p.stderr_text();
    if (WEXITSTATUS(*st) != status)
        return testing::AssertionFailure() << "exit status " << WEXITSTATUS(*st) << "\n"
                                           << p.stderr_text();
    return testing::AssertionSuccess();
}

// Sends sig; then the process must end with exit status 0 as above.
inline testing::AssertionResult exits_0_after(agent_process& p, int sig, int timeout_ms = 3000) {
    p.signal(sig);
    testing::AssertionResult r = ends_with_status(p, 0, timeout_ms);
    if (r) return r;
    return testing::AssertionFailure() << "after SIG" << sigabbrev_np(sig) << ": " << r.message();
}
