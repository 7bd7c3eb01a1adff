// What parsing a kernel file costs next to reading it: for /proc/stat,
// /proc/meminfo and /proc/net/dev, one read (open, read, close) with the
// monitor's own buffer size, and one parse of the text that such a read
// gave. The goal is a parse that adds at most half the read's cost.
//
// The files are the machine's own by default; ZEB_BENCH_DIR names a folder
// holding copies (stat, meminfo, dev) to measure on instead.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "config/config.h"
#include "monitors/cpu.h"
#include "monitors/memory.h"
#include "monitors/network.h"
#include "platform/text_file.h"
#include "protocol/kv_msg.h"

namespace {

std::string source(const char* proc_path, const char* copy_name) {
    const char* dir = getenv("ZEB_BENCH_DIR");
    if (dir != nullptr && *dir != '\0') return std::string(dir) + "/" + copy_name;
    return proc_path;
}

const std::string k_stat = source("/proc/stat", "stat");
const std::string k_meminfo = source("/proc/meminfo", "meminfo");
const std::string k_net_dev = source("/proc/net/dev", "dev");

// The buffer sizes that the monitors read with.
constexpr size_t k_stat_buf = 8192;
constexpr size_t k_meminfo_buf = 8192;
constexpr size_t k_net_dev_buf = 32768;

void read_file(benchmark::State& state, const std::string& path, size_t cap) {
    std::unique_ptr<char[]> buf(new char[cap]);
    for (auto _ : state) {
        if (!text_file_read(path.c_str(), {buf.get(), cap})) {
            state.SkipWithError("cannot open the file");
            return;
        }
        benchmark::DoNotOptimize(buf[0]);
    }
}

// The file's text as one read gives it, for the parse benchmarks.
std::string text_of(const std::string& path, size_t cap) {
    std::unique_ptr<char[]> buf(new char[cap]);
    std::optional<std::string_view> text = text_file_read(path.c_str(), {buf.get(), cap});
    return text ? std::string(*text) : std::string();
}

void BM_cpu_read(benchmark::State& state) {
    read_file(state, k_stat, k_stat_buf);
}
BENCHMARK(BM_cpu_read);

void BM_cpu_parse(benchmark::State& state) {
    std::string text = text_of(k_stat, k_stat_buf);
    for (auto _ : state) {
        cpu_sample s;
        bool ok = cpu_parse_stat(text, s);
        benchmark::DoNotOptimize(ok);
        benchmark::DoNotOptimize(s);
    }
}
BENCHMARK(BM_cpu_parse);

void BM_memory_read(benchmark::State& state) {
    read_file(state, k_meminfo, k_meminfo_buf);
}
BENCHMARK(BM_memory_read);

void BM_memory_parse(benchmark::State& state) {
    std::string text = text_of(k_meminfo, k_meminfo_buf);
    for (auto _ : state) {
        meminfo mi;
        memory_parse_meminfo(text, mi);
        benchmark::DoNotOptimize(mi);
    }
}
BENCHMARK(BM_memory_parse);

void BM_network_read(benchmark::State& state) {
    read_file(state, k_net_dev, k_net_dev_buf);
}
BENCHMARK(BM_network_read);

void BM_network_parse(benchmark::State& state) {
    std::string text = text_of(k_net_dev, k_net_dev_buf);
    net_iface_sample cur[NET_MAX_IFACES];
    for (auto _ : state) {
        int n = network_parse_dev(text, cur);
        benchmark::DoNotOptimize(n);
        benchmark::DoNotOptimize(cur[0]);
    }
}
BENCHMARK(BM_network_parse);

// Not part of the goal: the parse together with the JSON text against a
// baseline, which is what a network run adds besides the send.
void BM_network_parse_and_report(benchmark::State& state) {
    std::string text = text_of(k_net_dev, k_net_dev_buf);
    config cfg;
    config_defaults(&cfg);
    cfg.skip_interface_count = 0;
    net_iface_sample cur[NET_MAX_IFACES];
    auto msg = std::make_unique<kv_msg>();
    network_reset_for_test();
    double now = 1.0;
    int n = network_parse_dev(text, cur);
    network_step(std::span(cur, static_cast<size_t>(n)), now, cfg, *msg);
    for (auto _ : state) {
        n = network_parse_dev(text, cur);
        now += 1.0;
        bool sent = network_step(std::span(cur, static_cast<size_t>(n)), now, cfg, *msg);
        benchmark::DoNotOptimize(sent);
    }
}
BENCHMARK(BM_network_parse_and_report);

}  // namespace
