// A slow path, built: a second network namespace joined to the test's by a
// veth pair, where a responder of the test's own answers echo requests
// after a fixed delay (the kernel's own replies are off there, and the
// kernel has no delaying queue of its own here). The delays are longer than
// the timeout, so only a wait for late replies after the last echo keeps
// the loss at 0, as the ping command by hand keeps it.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <deque>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "monitors/ping/icmp_packet.h"
#include "monitors/ping/ping_runs.h"
#include "support/agent_run.h"
#include "support/in_child.h"
#include "support/monitor_config.h"
#include "support/namespaces.h"
#include "support/records.h"

namespace {

using steady = std::chrono::steady_clock;

struct slow_host {
    const char* addr;
    int delay_ms;
};

const slow_host k_hosts[] = {{"10.77.0.2", 1500}, {"10.77.0.3", 2500}};

// One raw socket per address of the far side, each bound to it so that its
// replies leave from the address that was pinged; false when one cannot be.
bool open_responder(int (&socks)[2]) {
    for (int i = 0; i < 2; ++i) {
        socks[i] = socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP);
        sockaddr_in a = {};
        a.sin_family = AF_INET;
        inet_pton(AF_INET, k_hosts[i].addr, &a.sin_addr);
        if (socks[i] < 0 || bind(socks[i], reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
            return false;
        int on = 1;
        setsockopt(socks[i], SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
    }
    return true;
}

// Answers on those sockets until `quit` is readable or 40 s have passed.
void respond(const int (&socks)[2], int quit) {
    struct pending {
        steady::time_point due;
        int sock;
        sockaddr_in to;
        std::vector<uint8_t> reply;
    };
    std::deque<pending> queues[2];
    auto end = steady::now() + std::chrono::seconds(40);
    while (steady::now() < end) {
        int wait = 100;
        for (const auto& queue : queues) {
            if (queue.empty()) continue;
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(queue.front().due -
                                                                              steady::now());
            wait = static_cast<int>(std::clamp<int64_t>(left.count(), 0, wait));
        }
        pollfd p[3] = {{socks[0], POLLIN, 0}, {socks[1], POLLIN, 0}, {quit, POLLIN, 0}};
        poll(p, 3, wait);
        if (p[2].revents != 0) return;
        for (int i = 0; i < 2; ++i) {
            if ((p[i].revents & POLLIN) == 0) continue;
            uint8_t buf[1500];
            sockaddr_in from = {};
            alignas(cmsghdr) char control[128];
            iovec iov = {buf, sizeof buf};
            msghdr mh = {};
            mh.msg_name = &from;
            mh.msg_namelen = sizeof from;
            mh.msg_iov = &iov;
            mh.msg_iovlen = 1;
            mh.msg_control = control;
            mh.msg_controllen = sizeof control;
            ssize_t n = recvmsg(socks[i], &mh, 0);
            // The delay runs from the kernel's arrival stamp, so that a late
            // wake of this loop on a busy machine delays no reply.
            auto due = steady::now() + std::chrono::milliseconds(k_hosts[i].delay_ms);
            for (cmsghdr* c = CMSG_FIRSTHDR(&mh); c != nullptr; c = CMSG_NXTHDR(&mh, c))
                if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
                    timespec at;
                    memcpy(&at, CMSG_DATA(c), sizeof at);
                    auto arrived =
                        std::chrono::seconds(at.tv_sec) + std::chrono::nanoseconds(at.tv_nsec);
                    due -= std::chrono::system_clock::now().time_since_epoch() - arrived;
                }
            if (n < 28) continue;
            size_t ihl = static_cast<size_t>(buf[0] & 0x0f) * 4;
            if (ihl + 8 > static_cast<size_t>(n) || buf[ihl] != 8) continue;
            std::vector<uint8_t> reply(buf + ihl, buf + n);
            reply[0] = 0;
            reply[2] = reply[3] = 0;
            uint16_t sum = icmp_checksum(reply);
            reply[2] = static_cast<uint8_t>(sum >> 8);
            reply[3] = static_cast<uint8_t>(sum);
            // One delay per address, so each queue stays in order.
            if (queues[i].size() < 256)
                queues[i].push_back({due, socks[i], from, std::move(reply)});
        }
        for (auto& queue : queues)
            while (!queue.empty() && queue.front().due <= steady::now()) {
                pending& q = queue.front();
                sendto(q.sock, q.reply.data(), q.reply.size(), 0,
                       reinterpret_cast<sockaddr*>(&q.to), sizeof q.to);
                queue.pop_front();
            }
    }
}

// /sys shows the machine's interfaces, not this namespace's: asked of the
// kernel instead.
bool carrier(const char* name) {
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0) return false;
    ifreq ifr = {};
    snprintf(ifr.ifr_name, sizeof ifr.ifr_name, "%s", name);
    bool up = ioctl(s, SIOCGIFFLAGS, &ifr) == 0 && (ifr.ifr_flags & IFF_RUNNING) != 0;
    close(s);
    return up;
}

// The far namespace: a child that makes its own, waits for its end of the
// veth pair, configures it and answers. Killed and reaped with this object.
class far_side {
  public:
    far_side() {
        int ready[2], go[2];
        if (pipe(ready) != 0 || pipe(go) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            close(ready[0]);
            close(go[1]);
            char c = 'n';
            if (unshare(CLONE_NEWNET) == 0 &&
                set_up_network({{"/proc/sys/net/ipv4/icmp_echo_ignore_all", "1"}}).empty())
                c = 'r';
            (void)!write(ready[1], &c, 1);
            if (c != 'r' || read(go[0], &c, 1) != 1) _exit(1);
            // The sockets exist before the near side is told to go, so that
            // no first echo comes before them.
            int socks[2];
            c = system(
                    "ip addr add 10.77.0.2/24 dev vb && ip addr add 10.77.0.3/24 dev vb && "
                    "ip link set vb up") == 0 &&
                        open_responder(socks)
                    ? 'u'
                    : 'n';
            (void)!write(ready[1], &c, 1);
            if (c == 'u') respond(socks, go[0]);
            _exit(0);
        }
        close(ready[1]);
        close(go[0]);
        ready_ = ready[0];
        go_ = go[1];
    }
    ~far_side() {
        if (go_ >= 0) close(go_);  // the responder's end
        if (ready_ >= 0) close(ready_);
        if (pid_ > 0) {
            for (int i = 0; i < 50 && waitpid(pid_, nullptr, WNOHANG) == 0; ++i) usleep(20000);
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    // "" once the pair is up on both sides, or why not.
    std::string connect() {
        char c = 0;
        if (pid_ <= 0 || read(ready_, &c, 1) != 1 || c != 'r') return "no second namespace";
        std::string cmd = "ip link add va type veth peer name vb netns " + std::to_string(pid_) +
                          " && ip addr add 10.77.0.1/24 dev va && ip link set va up";
        if (run_shell(cmd + " 2>&1").code != 0) return "no veth pair";
        c = 'g';
        if (write(go_, &c, 1) != 1 || read(ready_, &c, 1) != 1 || c != 'u')
            return "the far side of the pair stays down";
        // The carrier comes a moment after both ends are up.
        for (int i = 0; i < 100; ++i) {
            if (carrier("va")) return "";
            usleep(20000);
        }
        return "the veth pair has no carrier";
    }

  private:
    pid_t pid_ = -1;
    int ready_ = -1;
    int go_ = -1;
};

struct way_figures {
    std::string name;
    kv_list pairs;
};

// The ping command by hand, and the three ways of the agent, all at once on
// the same path; each host's pairs by way.
std::vector<way_figures> measure_all_ways() {
    config cfg = default_config();
    for (const slow_host& h : k_hosts) add_ping_host(cfg, h.addr);
    cfg.ping_count = 5;
    cfg.ping_timeout = 1;
    struct way {
        const char* name;
        icmp_mode mode;
    } ways[] = {{"datagram", icmp_mode::datagram},
                {"raw", icmp_mode::raw},
                {"command", icmp_mode::command}};
    std::vector<way_figures> out(4);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < 3; ++i)
        threads.emplace_back([&, i] {
            out[i].name = ways[i].name;
            auto msg = new_record();
            if (run_ping_way(*msg, cfg, ways[i].mode)) out[i].pairs = pairs_of(*msg);
        });
    std::string by_hand[2];
    for (size_t i = 0; i < 2; ++i)
        threads.emplace_back([&, i] {
            by_hand[i] =
                run_shell(std::string("ping -c 5 -W 1 ") + k_hosts[i].addr + " 2>/dev/null", "", 20)
                    .out;
        });
    for (std::thread& t : threads) t.join();
    out[3].name = "ping -c 5 -W 1";
    auto msg = new_record();
    report_builder b(*msg);
    for (size_t i = 0; i < 2; ++i) ping_add_host(b, k_hosts[i].addr, ping_parse(by_hand[i]));
    out[3].pairs = pairs_of(*msg);
    return out;
}

std::string value_of(const kv_list& pairs, const std::string& key) {
    for (const auto& [k, v] : pairs)
        if (k == key) return v;
    return "(none)";
}

// Loss differences are failures. The least round trip must be within 1 ms
// of the ping command's; the mean and the most, which one late wake of a
// process on a busy machine moves by milliseconds, within 10 and 20 ms. A
// round trip further off is reported as "rtt: ...".
std::string compare(const std::vector<way_figures>& ways) {
    std::string out;
    const way_figures& by_hand = ways[3];
    for (const slow_host& h : k_hosts) {
        char prefix[300];
        ping_key_prefix(h.addr, prefix);
        std::string p = prefix;
        if (value_of(by_hand.pairs, p + "_loss") != "0.00000")
            out += "by hand " + p + " loss " + value_of(by_hand.pairs, p + "_loss") + "\n";
        for (size_t i = 0; i < 3; ++i) {
            const way_figures& w = ways[i];
            std::string loss = value_of(w.pairs, p + "_loss");
            if (loss != value_of(by_hand.pairs, p + "_loss"))
                out += w.name + " " + p + " loss " + loss + "\n";
            struct {
                const char* suffix;
                double within_ms;
            } times[] = {{"_rtt_min", 1.0}, {"_rtt_avg", 10.0}, {"_rtt_max", 20.0}};
            for (const auto& [s, within] : times) {
                double ours = atof(value_of(w.pairs, p + s).c_str());
                double theirs = atof(value_of(by_hand.pairs, p + s).c_str());
                if (!(std::fabs(ours - theirs) < within))
                    out += "rtt: " + w.name + " " + p + s + " " + std::to_string(ours) + " vs " +
                           std::to_string(theirs) + "\n";
            }
        }
    }
    return out;
}

}  // namespace

TEST(ping_slow_path, every_way_loses_what_the_ping_command_loses) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root for veth pairs and raw sockets";
    EXPECT_CHILD_OK(in_child([]() -> std::string {
        if (unshare(CLONE_NEWNET) != 0) return "SKIP no new network namespace";
        if (!set_up_network({{"/proc/sys/net/ipv4/ping_group_range", "0 2147483647"}}).empty())
            return "SKIP cannot set up the network namespace";
        far_side far;
        std::string refused = far.connect();
        if (!refused.empty()) return "SKIP " + refused;
        std::string last;
        // Round trips are live readings taken side by side: another try
        // when one strays; the loss must agree both times.
        for (int attempt = 0; attempt < 3; ++attempt) {
            last = compare(measure_all_ways());
            if (last.find("loss") != std::string::npos) return last;
            if (last.empty()) return "";
        }
        return last;
    }));
}
