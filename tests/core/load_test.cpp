// The real agent under a bounded flood of hostile datagrams on loopback: it
// keeps its heartbeat schedule, counts only its server's ACKs, runs no
// command from anyone else, does not grow, and is alive at the end.
//
// This test runs long on purpose (about 11 s): the flood lasts 9 s.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "support/addresses.h"
#include "support/agent_run.h"
#include "support/fake_server.h"

namespace {

constexpr int k_max_datagrams = 200000;
constexpr double k_flood_seconds = 8.0;
constexpr double k_warmup_seconds = 1.0;

long vm_rss_kb(pid_t pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(f, line);)
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    return -1;
}

// Receive queue (bytes) and drop count of the unbound UDP socket on port, as
// /proc/net/udp shows them; rx -1 when the socket is not listed.
struct udp_state {
    long rx = -1;
    long drops = 0;
};

udp_state udp_socket_state(int port) {
    std::ifstream f("/proc/net/udp");
    std::string line;
    std::getline(f, line);  // header
    char want[16];
    snprintf(want, sizeof want, "00000000:%04X", port);
    while (std::getline(f, line)) {
        std::istringstream s(line);
        std::string slot, local, remote, st, queues;
        s >> slot >> local >> remote >> st >> queues;
        if (local != want) continue;
        std::vector<std::string> rest;
        for (std::string w; s >> w;) rest.push_back(w);
        udp_state out;
        out.rx = std::stol(queues.substr(queues.find(':') + 1), nullptr, 16);
        if (!rest.empty()) out.drops = std::stol(rest.back());
        return out;
    }
    return {};
}

std::string random_bytes(std::mt19937& rng, size_t n) {
    std::string s(n, '\0');
    for (auto& ch : s) ch = static_cast<char>(rng());
    return s;
}

// Datagrams that the genuine server's own address and port send: every one
// must be dropped. They are ACK-shaped, so one that got through would show
// in the acks count.
std::vector<std::string> hostile_frames(std::mt19937& rng) {
    std::vector<std::string> out;
    for (int i = 0; i < 16; i++) out.push_back(random_bytes(rng, 1 + rng() % 1400));
    for (int i = 0; i < 16; i++) out.push_back("!ACK:" + random_bytes(rng, rng() % 600));
    out.push_back("!ACK:");
    out.push_back("!ACK");
    out.push_back("!");
    std::string whole = fake_encode_text("ACK", "request_update=1;a=1;b=2;c=3");
    for (size_t cut = 6; cut < whole.size(); cut += 3) out.push_back(whole.substr(0, cut));
    // A damaged check sum.
    std::string bad_sum = whole;
    bad_sum.back() = static_cast<char>(bad_sum.back() ^ 1);
    out.push_back(bad_sum);
    // Payloads that inflate past 65535 bytes, up to a megabyte.
    out.push_back(fake_encode_text("ACK", std::string(65536, 'a')));
    std::string pairs;
    while (pairs.size() < 70000) pairs += "k=v;";
    out.push_back(fake_encode_text("ACK", pairs));
    out.push_back(fake_encode_text("ACK", std::string(1 << 20, '\0')));
    return out;
}

}  // namespace

TEST(agent_load, flood_of_hostile_datagrams) {
    fake_server server;
    std::string cfg = agent_config(server.port(), 1);
    std::string marker = dir_of(cfg) + "/spoofed";
    agent_process agent({"-c", cfg, "-v", "127.0.0.1"});
    auto hb = server.wait_type("HTB", 3000);
    ASSERT_TRUE(hb.has_value()) << agent.stderr_text();
    ASSERT_TRUE(server.wait_type("PLG", 5000, "network_monitor").has_value())
        << "the first pass of the monitors ends with the network report";
    int agent_port = port_of(hb->from);
    bool flow_control = udp_socket_state(agent_port).rx >= 0;

    // Others: another port on the server's address, the server's port on
    // another loopback address.
    fake_server other_port("127.0.0.1");
    fake_server other_addr("127.0.0.2", server.port());
    std::string spoofed_ack = fake_encode("ACK", {{"request_update", "1"}});
    std::string spoofed_cmd = fake_encode("CMD", {{"cmd", "touch " + marker}});

    struct spoof {
        fake_server* from;
        const std::string* frame;
    } spoofs[] = {{&other_port, &spoofed_ack},
                  {&other_addr, &spoofed_ack},
                  {&other_addr, &spoofed_cmd},
                  {&other_port, &spoofed_cmd}};

    std::mt19937 rng(7);
    std::vector<std::string> frames = hostile_frames(rng);
    long queue_cap = 64 * 1024;
    long drops_before = udp_socket_state(agent_port).drops;

    int sent = 0;
    int genuine_acks = 0;
    int heartbeats = 0;
    size_t seen = server.packets().size();
    long rss_before = -1;
    double flood_start = 0;
    double start = mono_now();
    double end = start + k_warmup_seconds + k_flood_seconds;
    while (sent < k_max_datagrams && mono_now() < end) {
        if (rss_before < 0 && mono_now() >= start + k_warmup_seconds) {
            // After the warm-up every buffer the flood touches has been used.
            rss_before = vm_rss_kb(agent.pid());
            flood_start = mono_now();
        }
        // Half the datagrams are well-formed but come from someone else.
        const spoof& sp = spoofs[sent % 8 % 4];
        fake_server& sender = sent % 8 < 4 ? *sp.from : server;
        const std::string& f = sent % 8 < 4 ? *sp.frame : frames[rng() % frames.size()];
        sender.send_raw(f.data(), f.size(), hb->from, hb->from_len);
        sent++;
        if (sent % 16 != 0) continue;
        // Every other heartbeat gets a genuine ACK.
        auto packets = server.packets();
        for (; seen < packets.size(); seen++) {
            if (!is_heartbeat(packets[seen]) || heartbeats++ % 2 != 0) continue;
            server.reply(packets[seen], "ACK", {});
            genuine_acks++;
        }
        // Keep the agent's queue from overflowing, so that no genuine ACK is
        // lost in the kernel and the count can be checked exactly.
        for (int i = 0; flow_control && i < 5000 && mono_now() < end; i++) {
            if (udp_socket_state(agent_port).rx < queue_cap) break;
            usleep(100);
        }
        // Spread the datagrams over the whole flood, so that it spans
        // several heartbeats. One reading of the clock: a second one, later
        // on a busy machine, could pass due and make the wait negative.
        double ahead =
            start + sent * (k_warmup_seconds + k_flood_seconds) / k_max_datagrams - mono_now();
        if (ahead > 0) usleep(static_cast<useconds_t>(ahead * 1e6));
    }
    double flood_end = mono_now();
    long rss_after = vm_rss_kb(agent.pid());
    auto packets = server.packets();
    double gap = largest_heartbeat_gap(packets, flood_start, flood_end);

    // Once the queue is empty, the next heartbeat carries the final count.
    for (int i = 0; flow_control && i < 300 && udp_socket_state(agent_port).rx > 0; i++)
        usleep(10000);
    long dropped = udp_socket_state(agent_port).drops - drops_before;
    size_t from = server.packets().size();
    auto last = server.wait_for(is_heartbeat, 3000, from);
    ASSERT_TRUE(last.has_value()) << agent.stderr_text();

    std::cout << "[ figures  ] datagrams sent " << sent << " in " << (flood_end - start)
              << " s, genuine ACKs " << genuine_acks << ", kernel drops " << dropped
              << ", largest heartbeat gap " << gap << " s, VmRSS " << rss_before << " kB -> "
              << rss_after << " kB\n";
    RecordProperty("datagrams_sent", sent);
    RecordProperty("largest_heartbeat_gap_ms", static_cast<int>(gap * 1000));
    RecordProperty("vm_rss_before_kb", static_cast<int>(rss_before));
    RecordProperty("vm_rss_after_kb", static_cast<int>(rss_after));

    EXPECT_GT(sent, 1000);
    EXPECT_LE(gap, 2.5) << "heartbeats stalled during the flood";
    if (dropped == 0) {
        EXPECT_EQ(std::stoi(last->get("acks")), genuine_acks);
    } else {
        EXPECT_LE(std::stoi(last->get("acks")), genuine_acks);
        EXPECT_GE(std::stoi(last->get("acks")), genuine_acks - dropped);
    }
    EXPECT_EQ(server.count("PLG", "os_info"), 1u) << "a spoofed request_update was honoured";
    EXPECT_NE(access(marker.c_str(), F_OK), 0) << "a spoofed command ran";
    std::string err = agent.stderr_text().substr(0, 2000);
    EXPECT_EQ(err.find("CMD"), std::string::npos) << err;
    EXPECT_EQ(err.find("ERROR"), std::string::npos) << err;
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    // The sanitizers' quarantine keeps freed buffers resident.
    ASSERT_GT(rss_before, 0);
    EXPECT_LE(rss_after - rss_before, 1024) << "VmRSS grew under the flood";
#endif

    ASSERT_EQ(kill(agent.pid(), 0), 0) << "the agent died under the flood";
    EXPECT_TRUE(exits_0_after(agent, SIGTERM));
}
