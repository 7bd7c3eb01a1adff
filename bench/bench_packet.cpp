// The encode path of every send (record to frame) against a plain compress2
// call on the same payload text.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <zlib.h>

#include <memory>
#include <string>
#include <vector>

#include "protocol/packet.h"

namespace {

std::unique_ptr<kv_msg> make_record(int which) {
    auto m = std::make_unique<kv_msg>();
    m->count = 0;
    switch (which) {
        case 0:  // a heartbeat
            kv_set(*m, "acks", "1234");
            kv_set(*m, "rtt", "0.41200");
            kv_set(*m, "interval", "10");
            break;
        case 1:  // about 1.2 KB: a memory or CPU report
            kv_set(*m, "plugin", "memory_monitor");
            for (int i = 0; i < 40; i++)
                kv_set(*m, ("memory_key_" + std::to_string(i)).c_str(), "123456789.50000");
            break;
        default: {  // one 4 KB JSON value: a disk report
            std::string v = "@{";
            for (int i = 0; v.size() < 3900; i++)
                v += (i ? "," : "") + std::string("\"/mnt/d") + std::to_string(i) +
                     "\":{\"total\":1073741824,\"used\":536870912,\"free\":536870912,"
                     "\"percent\":50}";
            v += "}";
            kv_set(*m, "plugin", "disk_monitor");
            kv_set(*m, "partitions", v.c_str());
            break;
        }
    }
    kv_set(*m, "name", "web1");
    kv_set(*m, "id", "1");
    kv_set(*m, "time", "1706702400.125");
    return m;
}

// glibc's defaults, as the agent runs with them: the benchmark library's own
// large allocations would otherwise raise the trim threshold and hide the
// cost of compress2 handing its 256 KB of state back to the kernel.
void malloc_defaults() {
    mallopt(M_TRIM_THRESHOLD, 128 * 1024);
    mallopt(M_MMAP_THRESHOLD, 128 * 1024);
}

const char* const k_names[] = {"heartbeat", "1.2KB", "4KB_value"};

void bm_encode(benchmark::State& state) {
    malloc_defaults();
    auto m = make_record(static_cast<int>(state.range(0)));
    std::vector<uint8_t> frame(PACKET_MAX);
    std::span<uint8_t, PACKET_MAX> out(frame.data(), PACKET_MAX);
    for (auto _ : state) benchmark::DoNotOptimize(packet_encode("PLG", *m, out));
    state.SetLabel(k_names[state.range(0)]);
}

void bm_plain_compress2(benchmark::State& state) {
    malloc_defaults();
    auto m = make_record(static_cast<int>(state.range(0)));
    std::vector<char> text(PACKET_PAYLOAD_MAX);
    size_t len =
        packet_payload(*m, std::span<char, PACKET_PAYLOAD_MAX>(text.data(), PACKET_PAYLOAD_MAX));
    for (auto _ : state) {
        uLongf cap = compressBound(len);
        std::vector<Bytef> out(cap);
        compress2(out.data(), &cap, reinterpret_cast<const Bytef*>(text.data()), len, 6);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetLabel(k_names[state.range(0)]);
}

}  // namespace

BENCHMARK(bm_encode)->DenseRange(0, 2);
BENCHMARK(bm_plain_compress2)->DenseRange(0, 2);
