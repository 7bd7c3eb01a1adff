// One run of the disk monitor, the ping monitor (one host, 127.0.0.1, -c 1)
// and the check runner (/bin/true), each beside a bare posix_spawn of the
// same program that reads its output to the end. Wall time per run, and the
// CPU time of the process and its children per run as counters.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <vector>

#include "monitors/checks.h"
#include "monitors/disk/disk.h"
#include "monitors/monitors.h"
#include "monitors/ping/ping_command.h"
#include "platform/child.h"

extern char** environ;

namespace {

double cpu_seconds(int who) {
    struct rusage u;
    getrusage(who, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) * 1e-6;
}

// Adds the CPU time of this process and of its children, per run, in ms.
class cpu_counter {
  public:
    explicit cpu_counter(benchmark::State& state)
        : state_(state), self_(cpu_seconds(RUSAGE_SELF)), kids_(cpu_seconds(RUSAGE_CHILDREN)) {}
    ~cpu_counter() {
        double n = static_cast<double>(state_.iterations());
        if (n == 0) return;
        state_.counters["self_cpu_ms"] = (cpu_seconds(RUSAGE_SELF) - self_) * 1e3 / n;
        state_.counters["child_cpu_ms"] = (cpu_seconds(RUSAGE_CHILDREN) - kids_) * 1e3 / n;
    }

  private:
    benchmark::State& state_;
    double self_;
    double kids_;
};

// Starts argv with its standard output on a pipe, reads it to the end into
// buf and waits for it. Returns the bytes read.
size_t bare_run(const char* const* argv, char* buf, size_t cap) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return 0;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], STDOUT_FILENO);
    pid_t pid;
    int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, const_cast<char* const*>(argv), environ);
    posix_spawn_file_actions_destroy(&fa);
    close(fds[1]);
    size_t len = 0;
    if (rc == 0) {
        for (ssize_t n; len < cap && (n = read(fds[0], buf + len, cap - len)) > 0;)
            len += static_cast<size_t>(n);
    }
    close(fds[0]);
    if (rc == 0) waitpid(pid, nullptr, 0);
    return len;
}

void bare(benchmark::State& state, const char* const* argv) {
    std::vector<char> buf(256 * 1024);
    cpu_counter cpu(state);
    for (auto _ : state) benchmark::DoNotOptimize(bare_run(argv, buf.data(), buf.size()));
}

config base_config() {
    config cfg;
    config_defaults(&cfg);
    return cfg;
}

void bm_disk_monitor(benchmark::State& state) {
    config cfg = base_config();
    auto msg = std::make_unique<kv_msg>();
    auto job = std::make_unique<disk_df>();
    child_set set;
    cpu_counter cpu(state);
    for (auto _ : state) benchmark::DoNotOptimize(monitor_job_run(*job, set, cfg, *msg));
}

void bm_bare_df(benchmark::State& state) {
    static const char* const argv[] = {"df", "-P", nullptr};
    bare(state, argv);
}

// The child helper alone, without the parse: where the monitor's cost lies.
void bm_child_run_df(benchmark::State& state) {
    static const char* const argv[] = {"df", "-P", nullptr};
    std::vector<char> buf(256 * 1024);
    child_spec spec;
    spec.argv = argv;
    cpu_counter cpu(state);
    for (auto _ : state) benchmark::DoNotOptimize(child_run(spec, buf.data(), buf.size()).len);
}

void bm_ping_monitor(benchmark::State& state) {
    config cfg = base_config();
    snprintf(cfg.ping_hosts[0], sizeof cfg.ping_hosts[0], "127.0.0.1");
    cfg.ping_host_count = 1;
    cfg.ping_count = 1;
    cfg.ping_timeout = 1;
    auto msg = std::make_unique<kv_msg>();
    child_set set;
    auto pings = std::make_unique<ping_commands>();
    monitor_job_run(*pings, set, cfg, *msg);  // the first run tries the command once more
    cpu_counter cpu(state);
    for (auto _ : state) benchmark::DoNotOptimize(monitor_job_run(*pings, set, cfg, *msg));
}

void bm_bare_ping(benchmark::State& state) {
    static const char* const argv[] = {"ping", "-c", "1", "-W", "1", "127.0.0.1", nullptr};
    bare(state, argv);
}

// One check run to its end as the monitor thread runs it.
void check_runs(benchmark::State& state, const char* command) {
    config cfg = base_config();
    snprintf(cfg.nagios_checks[0].name, sizeof cfg.nagios_checks[0].name, "t");
    snprintf(cfg.nagios_checks[0].command, sizeof cfg.nagios_checks[0].command, "%s", command);
    cfg.nagios_count = 1;
    auto msg = std::make_unique<kv_msg>();
    auto job = std::make_unique<checks_commands>();
    child_set set;
    cpu_counter cpu(state);
    for (auto _ : state) benchmark::DoNotOptimize(monitor_job_run(*job, set, cfg, *msg));
}

// Plain words: started without a shell.
void bm_check_runner(benchmark::State& state) {
    check_runs(state, "/bin/true");
}

// The same program where the line needs the shell.
void bm_check_runner_shell(benchmark::State& state) {
    check_runs(state, "exec /bin/true");
}

// A check command that needs a shell: its fair bare start is the shell.
void bm_bare_sh_true(benchmark::State& state) {
    static const char* const argv[] = {"/bin/sh", "-c", "/bin/true", nullptr};
    bare(state, argv);
}

void bm_bare_true(benchmark::State& state) {
    static const char* const argv[] = {"/bin/true", nullptr};
    bare(state, argv);
}

}  // namespace

BENCHMARK(bm_disk_monitor)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(bm_bare_df)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(bm_child_run_df)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(bm_ping_monitor)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(bm_bare_ping)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(bm_check_runner)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(bm_check_runner_shell)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(bm_bare_sh_true)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(bm_bare_true)->UseRealTime()->Unit(benchmark::kMillisecond);
