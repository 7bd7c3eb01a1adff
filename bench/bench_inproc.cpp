// The agent's own measurements beside the commands they replace: one echo
// to 127.0.0.1 over an ICMP socket against one `ping -c 1` run by the child
// helper, and one disk report from the mount table and statvfs against one
// from `df -P`. Wall time per run; CPU time of the process and of its
// children per run as counters.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "config/config.h"
#include "monitors/command_output.h"
#include "monitors/disk/disk.h"
#include "monitors/monitors.h"
#include "monitors/ping/ping_job.h"
#include "platform/child.h"
#include "platform/child_set.h"
#include "platform/line_pieces.h"

namespace {

// Adds user and system time: 1 s and 500000 us give 1000 + 500 = 1500 ms. With RUSAGE_CHILDREN the
// kernel counts only children that have ended and been waited for.
double cpu_ms(int who) {
    struct rusage u;
    getrusage(who, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e3 +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) * 1e-3;
}

// Takes both CPU readings when built and posts the difference per iteration when destroyed.
// Declare it after the setup and just before the loop, or the setup's CPU time is spread over the
// runs.
class cpu_per_run {
  public:
    explicit cpu_per_run(benchmark::State& state)
        : state_(state), self_(cpu_ms(RUSAGE_SELF)), kids_(cpu_ms(RUSAGE_CHILDREN)) {}
    ~cpu_per_run() {
        double n = static_cast<double>(state_.iterations());
        // Without a finished iteration there is nothing to divide by, so no counters are posted.
        if (n == 0) return;
        state_.counters["self_cpu_ms"] = (cpu_ms(RUSAGE_SELF) - self_) / n;
        state_.counters["child_cpu_ms"] = (cpu_ms(RUSAGE_CHILDREN) - kids_) / n;
    }

  private:
    benchmark::State& state_;
    // Readings in ms at construction, the base that the destructor subtracts.
    double self_;
    double kids_;
};

void bm_icmp_echo_127(benchmark::State& state) {
    icmp_mode mode = icmp_probe();
    if (mode == icmp_mode::command) {
        state.SkipWithError("no ICMP socket may be opened here");
        return;
    }
    auto cfg = std::make_unique<config>();
    config_defaults(cfg.get());
    snprintf(cfg->ping_hosts[0], sizeof cfg->ping_hosts[0], "127.0.0.1");
    cfg->ping_host_count = 1;
    cfg->ping_count = 1;
    cfg->ping_timeout = 1;
    auto job = std::make_unique<ping_job>(mode);
    auto msg = std::make_unique<kv_msg>();
    child_set set;
    cpu_per_run cpu(state);
    for (auto _ : state) {
        if (!monitor_job_run(*job, set, *cfg, *msg) || msg->count < 5 ||
            strcmp(msg->pairs[4].value, "0.00000") != 0)
            state.SkipWithError("127.0.0.1 did not answer");
    }
}

void bm_ping_command_127(benchmark::State& state) {
    static const char* const argv[] = {"ping", "-c", "1", "-W", "1", "--", "127.0.0.1", nullptr};
    // Allocated once outside the loop, so that the timing holds the child and the parse but not
    // the buffer.
    std::vector<char> out(MONITOR_OUTPUT_CAP);
    child_spec spec;
    spec.argv = argv;
    spec.stderr_to_null = true;
    cpu_per_run cpu(state);
    for (auto _ : state) {
        child_result r = child_run(spec, out.data(), out.size());
        // The buffer is reused, so only the first r.len bytes belong to this run; text of a longer
        // earlier run may follow them.
        benchmark::DoNotOptimize(ping_parse({out.data(), r.len}));
    }
}

void bm_disk_report_in_agent(benchmark::State& state) {
    config cfg;
    config_defaults(&cfg);
    auto msg = std::make_unique<kv_msg>();
    auto job = std::make_unique<disk_df>();
    child_set set;
    cpu_per_run cpu(state);
    for (auto _ : state) benchmark::DoNotOptimize(monitor_job_run(*job, set, cfg, *msg));
}

void bm_disk_report_from_df(benchmark::State& state) {
    static const char* const argv[] = {"df", "-P", nullptr};
    config cfg;
    config_defaults(&cfg);
    auto msg = std::make_unique<kv_msg>();
    std::vector<char> out(MONITOR_OUTPUT_CAP);
    child_spec spec;
    spec.argv = argv;
    cpu_per_run cpu(state);
    for (auto _ : state) {
        child_result r = child_run(spec, out.data(), out.size());
        std::string_view text(out.data(), r.len);
        auto builder = std::make_unique<disk_report_builder>();
        for (size_t nl; (nl = text.find('\n')) != std::string_view::npos;) {
            df_row row;
            if (df_parse_line(text.substr(0, nl), row)) builder->add(row);
            text.remove_prefix(nl + 1);
        }
        benchmark::DoNotOptimize(builder->report(*msg, 0));
    }
}

}  // namespace

// Real time sets the iteration count here, since a process waiting for a reply or a child uses
// little CPU time of its own.
BENCHMARK(bm_icmp_echo_127)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(bm_ping_command_127)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(bm_disk_report_in_agent)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(bm_disk_report_from_df)->UseRealTime()->Unit(benchmark::kMicrosecond);
