// zeb-listen --http: the cost of taking a report into the store, of a
// scrape and of the pages for fleets of growing size, of a flood of forged
// agents, and what the store holds at its bounds.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <zlib.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "page.h"
#include "prom_store.h"
#include "protocol/packet.h"

namespace {

// One agent's reports as a real agent sends them (recorded, then trimmed to
// a typical machine: five file systems, four interfaces, two ping hosts,
// three checks).
const char* const k_reports[] = {
    "acks=41;rtt=0.21000;interval=10;name=%s;id=1;time=1797936110.825",
    "plugin=os_info;system=Linux;node=%s;release=6.1.0-18-amd64;machine=x86_64;zeb_version=5.2.4;"
    "zeb_type=dizu-c;owner=ops;distro_pretty_name=Debian GNU/Linux 12 "
    "(bookworm);distro_name=Debian "
    "GNU/Linux;distro_version_id=12;distro_id=debian;name=%s;id=1;time=1797936108.823",
    "plugin=cpu_monitor;cpu_percent=60.20000;cpu_user=50.90000;cpu_system=9.30000;cpu_idle=39."
    "70000;"
    "cpu_iowait=0.10000;load_1min=4.93000;load_5min=3.91000;load_15min=2.67000;cpu_core_count=15;"
    "uptime_seconds=2159;_timestamp=1797936109.82406;name=%s;id=1;time=1797936109.824",
    "plugin=memory_monitor;memory_total=25272975360;memory_used=2376769536;memory_available="
    "22896205824;memory_free=20711186432;memory_percent=9.4;memory_buffers=26628096;memory_cached="
    "2339373056;memory_active=1240043520;memory_inactive=2691035136;swap_total=2048000000;swap_"
    "used="
    "512000000;swap_free=1536000000;swap_percent=25.0;_timestamp=1797936109.82442;name=%s;id=1;"
    "time=1797936109.824",
    "plugin=disk_monitor;partitions=@{\"/dev\":{\"total\":12627881984,\"used\":0,\"free\":"
    "12627881984,\"percent\":0},\"/dev/shm\":{\"total\":25272975360,\"used\":8192,\"free\":"
    "25272967168,\"percent\":1},\"/\":{\"total\":270553174016,\"used\":19781832704,\"free\":"
    "82963447808,\"percent\":20},\"/srv/data\":{\"total\":4096,\"used\":0,\"free\":4096,"
    "\"percent\":0},\"/boot\":{\"total\":12636487680,\"used\":0,\"free\":12636487680,\"percent\":"
    "0}};_timestamp=1797936109.82615;name=%s;id=1;time=1797936109.826",
    "plugin=network_monitor;interfaces=@{\"lo\":{\"bytes_recv\":1003684190,\"bytes_sent\":"
    "1003684190,\"bytes_recv_delta\":820,\"bytes_sent_delta\":820},\"eth1\":{\"bytes_recv\":0,"
    "\"bytes_sent\":0,\"bytes_recv_delta\":0,\"bytes_sent_delta\":0},\"eth2\":{\"bytes_recv\":0,"
    "\"bytes_sent\":0,\"bytes_recv_delta\":0,\"bytes_sent_delta\":0},\"eth0\":{\"bytes_recv\":"
    "47171122,\"bytes_sent\":65944,\"bytes_recv_delta\":0,\"bytes_sent_delta\":0}};_timestamp="
    "1797936109.82627;name=%s;id=1;time=1797936109.826",
    "plugin=ping_monitor;127_0_0_1_rtt_min=0.03500;127_0_0_1_rtt_avg=0.03500;127_0_0_1_rtt_max="
    "0.03500;127_0_0_1_loss=0.00000;gw_rtt_min=0.41500;gw_rtt_avg=0.51500;gw_rtt_max=0.61500;"
    "gw_loss=0.00000;_timestamp=1797936109.82951;name=%s;id=1;time=1797936109.830",
    "plugin=nagios_runner;load_status=OK;load_status_code=0;load_output=LOAD OK - total load "
    "average: 4.93, 3.91, "
    "2.67;load_load1=4.930;load_load5=3.910;load_load15=2.670;root_disk_status="
    "OK;root_disk_status_code=0;root_disk_output=DISK OK;root_disk_/=19781386240;root_disk_/_uom=B;"
    "crit_status=CRITICAL;crit_status_code=2;crit_output=STATUS 2 ;crit_code=2;_timestamp="
    "1797936109.83899;name=%s;id=1;time=1797936109.839",
};

// Puts name in place of each %s and copies everything else, a lone % included: "name=%s;id=1" with
// web-1 gives "name=web-1;id=1". Looking at p[1] stays inside the text, because after the last
// character it is the terminating NUL.
std::string fill(const char* pattern, const std::string& name) {
    std::string out;
    for (const char* p = pattern; *p; p++) {
        if (p[0] == '%' && p[1] == 's') {
            out += name;
            // Steps over the %, and the loop's own step then passes the s.
            p++;
        } else {
            out += *p;
        }
    }
    return out;
}

// A decoded record as the receive loop hands it over.
std::unique_ptr<kv_msg> decoded(bool heartbeat, const std::string& text) {
    // cap goes into compress2 as the room available and comes back as the bytes written.
    // compressBound gives the largest size the output can need, so the call can't run out of room.
    uLongf cap = compressBound(text.size());
    // The head stands in front of the compressed text, so the frame needs its length on top of the
    // bound.
    std::vector<uint8_t> frame(cap + PACKET_HEAD);
    compress2(frame.data() + PACKET_HEAD, &cap, reinterpret_cast<const Bytef*>(text.data()),
              text.size(), 6);
    // Copies the head without the literal's NUL. Both heads have the same length, so one count
    // serves either kind.
    memcpy(frame.data(), heartbeat ? "!HTB:" : "!PLG:", PACKET_HEAD);
    auto m = std::make_unique<kv_msg>();
    m->count = 0;
    // cap now holds the real compressed length, so the span ends with the stream and leaves out
    // the unused rest of the frame.
    packet_decode({frame.data(), cap + PACKET_HEAD}, *m);
    return m;
}

// Sends one full round of reports under a single name. Entry 0 of k_reports is the heartbeat and
// gets the other head, so it must stay first in the table.
void feed_agent(prom_store& s, const std::string& name, double now) {
    for (size_t i = 0; i < std::size(k_reports); i++) {
        auto m = decoded(i == 0, fill(k_reports[i], name));
        s.ingest(*m, "192.0.2.1", 40000, {now, now});
    }
}

// The record is built and decoded once before the loop, so only ingest is timed. Every call after
// the first brings a name that the store has already been given.
void bm_prom_ingest(benchmark::State& state) {
    size_t which = static_cast<size_t>(state.range(0));
    auto m = decoded(which == 0, fill(k_reports[which], "web-1"));
    prom_store s;
    for (auto _ : state) s.ingest(*m, "192.0.2.1", 40000, {1, 1});
    // Labels by position in k_reports: a report added or moved there needs the same change here
    // and in the DenseRange below.
    static const char* const k_names[] = {"heartbeat", "os_info", "cpu",  "memory",
                                          "disk",      "network", "ping", "checks"};
    state.SetLabel(k_names[which]);
}

// Fills the store before timing starts, with names web-0, web-1 and so on, so the loop measures
// render alone.
void bm_prom_scrape(benchmark::State& state) {
    prom_store s;
    int agents = static_cast<int>(state.range(0));
    for (int i = 0; i < agents; i++) feed_agent(s, "web-" + std::to_string(i), 1);
    // Kept outside the loop because the text itself is gone after each iteration; the counter
    // shows the size of the last scrape.
    size_t bytes = 0;
    for (auto _ : state) {
        // A new string for each scrape, so the time includes growing it from empty.
        std::string out;
        s.render(out, {2, 2});
        bytes = out.size();
        benchmark::DoNotOptimize(out.data());
    }
    state.counters["exposition_KiB"] = static_cast<double>(bytes) / 1024;
    state.counters["kept_KiB"] = static_cast<double>(s.total_bytes()) / 1024;
}

// The store at its bounds: 4096 agents whose every report is as large as
// the packet format allows. Heap in use beside what the bounds count.
void bm_prom_worst_case_heap(benchmark::State& state) {
    for (auto _ : state) {
        // Read before the store exists, so that the difference to the later reading includes the
        // store object itself.
        size_t before = mallinfo2().uordblks;
        auto s = std::make_unique<prom_store>();
        // Double quotes are a costly choice for a label: the Prometheus text format writes each
        // one as \", two characters for one.
        std::string label(4000, '"');
        for (int i = 0; i < 4096; i++) {
            // The number in front keeps the names distinct while the padding makes them long:
            // agent 0 gets 251 characters, agent 4095 gets 254.
            std::string name = std::to_string(i) + std::string(250, 'n');
            std::string checks = "plugin=nagios_runner";
            // Twenty checks with two pairs each. A one-digit k adds 228 characters and a two-digit
            // k 230, so with the 20 of the plugin pair the text reaches 4600 before the name is
            // added.
            for (int k = 0; k < 20; k++)
                checks += ";" + label.substr(0, 100) + std::to_string(k) + "_status=OK;" +
                          label.substr(0, 100) + std::to_string(k) + "_status_code=0";
            auto m = decoded(false, checks + ";name=" + name);
            s->ingest(*m, "192.0.2.1", i, {1, 1});
            // A second kind of report under the same name, so each agent brings its long check
            // names as well as two label values of 4000 characters.
            m = decoded(false,
                        "plugin=os_info;release=" + label + ";node=" + label + ";name=" + name);
            s->ingest(*m, "192.0.2.1", i, {1, 1});
        }
        // Taken before render, so the exposition text is not counted. The records and texts built
        // in the loop are freed by now; besides the store, little more than label remains.
        size_t after = mallinfo2().uordblks;
        std::string out;
        s->render(out, {2, 2});
        state.counters["kept_MiB"] = static_cast<double>(s->total_bytes()) / (1 << 20);
        state.counters["heap_MiB"] = static_cast<double>(after - before) / (1 << 20);
        state.counters["exposition_MiB"] = static_cast<double>(out.size()) / (1 << 20);
        // Shows how many of the 4096 names the store holds at the end, which is needed to read the
        // sizes per agent.
        state.counters["agents"] = static_cast<double>(s->agent_count());
    }
}

// A forger's heartbeat of a new agent every time, at a full table: each one
// evicts the agent heard from longest ago. The cost a flood of new names
// puts on the receive loop.
void bm_prom_forged_flood(benchmark::State& state) {
    prom_store s;
    auto m = std::make_unique<kv_msg>();
    auto forge = [&](long long i) {
        m->count = 0;
        kv_set(*m, "ID", "HTB");
        kv_set(*m, "interval", "2000000000");
        kv_set(*m, "name", "forged-" + std::to_string(i));
    };
    long long i = 0;
    for (; i < 4096; i++) {
        forge(i);
        s.ingest(*m, "192.0.2.1", static_cast<int>(i), {1, 1});
    }
    for (auto _ : state) {
        forge(i);
        s.ingest(*m, "192.0.2.1", static_cast<int>(i % 65536), {2, 2});
        i++;
    }
    state.counters["agents"] = static_cast<double>(s.agent_count());
}

// A fleet an hour into its life: every agent's reports, and its CPU,
// memory and disk reports every 30 s before that, so that every ring is full.
std::unique_ptr<prom_store> fleet_with_an_hour(int agents) {
    auto s = std::make_unique<prom_store>();
    std::vector<std::string> names;
    for (int i = 0; i < agents; i++) names.push_back("web-" + std::to_string(i));
    for (int step = 0; step < 120; step++)
        for (const auto& name : names)
            for (size_t r : {2, 3, 4}) {
                auto m = decoded(false, fill(k_reports[r], name));
                s->ingest(*m, "192.0.2.1", 40000, {30.0 * step, 30.0 * step});
            }
    for (const auto& name : names) feed_agent(*s, name, 3600);
    return s;
}

void bm_page_overview(benchmark::State& state) {
    auto s = fleet_with_an_hour(static_cast<int>(state.range(0)));
    size_t bytes = 0;
    for (auto _ : state) {
        std::string out;
        page_overview(out, *s, {3601, 3601});
        bytes = out.size();
        benchmark::DoNotOptimize(out.data());
    }
    state.counters["page_KiB"] = static_cast<double>(bytes) / 1024;
    state.counters["kept_KiB"] = static_cast<double>(s->total_bytes()) / 1024;
}

void bm_page_agent(benchmark::State& state) {
    auto s = fleet_with_an_hour(static_cast<int>(state.range(0)));
    size_t bytes = 0;
    for (auto _ : state) {
        std::string out;
        page_agent(out, *s, "web-0", {3601, 3601});
        bytes = out.size();
        benchmark::DoNotOptimize(out.data());
    }
    state.counters["page_KiB"] = static_cast<double>(bytes) / 1024;
}

}  // namespace

BENCHMARK(bm_page_overview)->Arg(1)->Arg(100)->Arg(4096)->Unit(benchmark::kMillisecond);
BENCHMARK(bm_page_agent)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(bm_prom_ingest)->DenseRange(0, 7);
BENCHMARK(bm_prom_scrape)->Arg(1)->Arg(100)->Arg(1000)->Arg(4096)->Unit(benchmark::kMillisecond);
BENCHMARK(bm_prom_forged_flood);
BENCHMARK(bm_prom_worst_case_heap)->Iterations(1)->Unit(benchmark::kMillisecond);
