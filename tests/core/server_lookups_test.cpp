// Servers that move: the real agent in a mount namespace with a hosts file of
// the test's own, and a network namespace whose loopback holds every server
// and, for a lookup that hangs, a name server that never answers.
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "support/agent_run.h"
#include "support/fake_server.h"
#include "support/namespaces.h"

namespace {

const std::string k_name = "zeb-server";

// A file of the test's own over a file of /etc, for this mount namespace.
// Rewritten in place, so that the mount keeps showing it.
class etc_file {
  public:
    etc_file(const std::string& etc, const std::string& text)
        : path_(write_temp_file("etc", text)) {
        ok_ = mount(path_.c_str(), etc.c_str(), nullptr, MS_BIND, nullptr) == 0;
    }
    bool ok() const { return ok_; }
    void set(const std::string& text) const { std::ofstream(path_, std::ios::trunc) << text; }

  private:
    std::string path_;
    bool ok_ = false;
};

// What the hosts file says of the test's server name: one line per address.
std::string hosts_text(const std::vector<std::string>& addrs) {
    std::string text = "127.0.0.1 localhost\n";
    for (const std::string& a : addrs) text += a + " " + k_name + "\n";
    return text;
}

// Servers on one port, one per address, answering every heartbeat.
struct server_set {
    std::map<std::string, std::unique_ptr<fake_server>> at;
    int port = 0;

    explicit server_set(const std::vector<std::string>& addrs) {
        for (int attempt = 0; attempt < 20 && at.size() != addrs.size(); attempt++) {
            at.clear();
            try {
                for (const std::string& a : addrs) {
                    at[a] = std::make_unique<fake_server>(a, at.empty() ? 0 : port);
                    port = at[a]->port();
                    at[a]->set_auto_ack(true);
                }
            } catch (const std::exception&) {
                at.clear();  // that port is taken on one of them: try another
            }
        }
    }
    bool ok() const { return !at.empty(); }
    // Waits for a heartbeat at addr that came after the packets seen so far.
    std::optional<received_packet> next_heartbeat(const std::string& addr, int timeout_ms) {
        fake_server& s = *at.at(addr);
        return s.wait_for(is_heartbeat, timeout_ms, s.packets().size());
    }
};

// One run of the agent, "-v -c CONFIG" and the host arguments, with a
// heartbeat a second, in new mount and network namespaces: the hosts file,
// nsswitch.conf and resolv.conf are the test's own, the servers answer on
// the loopback, and so does a name server that never answers.
struct scene {
    etc_file& hosts;
    server_set& servers;
    fake_server& name_server;
    agent_process& agent;
};

struct scene_result {
    std::string refused;  // why the kernel refused; the test is skipped
    std::string failed;   // what went wrong, "" for nothing
    std::string err;      // the agent's standard error
};

// fn plays the scene and says what failed; then the agent must stop on
// SIGTERM within its bound.
scene_result play(const std::string& nsswitch, const std::vector<std::string>& server_addrs,
                  const std::vector<std::string>& named_at, int resolve_interval,
                  const std::vector<std::string>& hosts_args,
                  const std::function<std::string(scene&)>& fn) {
    scene_result r;
    r.refused = in_namespaces(CLONE_NEWNS | CLONE_NEWNET, [&] {
        r.refused = set_up_network();
        if (!r.refused.empty()) return;
        etc_file hosts("/etc/hosts", hosts_text(named_at));
        etc_file order("/etc/nsswitch.conf", "hosts: " + nsswitch + "\n");
        etc_file resolv("/etc/resolv.conf",
                        "nameserver 127.0.0.1\noptions timeout:30 attempts:2\n");
        if (!hosts.ok() || !order.ok() || !resolv.ok()) {
            r.refused = "cannot mount over the files of /etc";
            return;
        }
        fake_server name_server("127.0.0.1", 53);
        server_set servers(server_addrs);
        if (!servers.ok()) {
            r.failed = "no servers with one port";
            return;
        }
        std::string cfg = agent_config(
            servers.port, 1,
            ", \"resolve_interval\": " + std::to_string(resolve_interval) + monitors_every(3600));
        std::vector<std::string> args = {"-v", "-c", cfg};
        args.insert(args.end(), hosts_args.begin(), hosts_args.end());
        agent_process agent(args);
        scene sc{hosts, servers, name_server, agent};
        r.failed = fn(sc);
        if (!exits_0_after(agent, SIGTERM)) r.failed += "; it did not stop on SIGTERM";
        r.err = agent.stderr_text();
    });
    return r;
}

size_t count_of(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
    return n;
}

}  // namespace

// The name moves from 127.0.0.2 to 127.0.0.3 and on to ::1 (another
// family), stops resolving, comes back and stops again: the heartbeats
// follow each move within three lookups, keep their connection's id, and
// a name that stops resolving keeps its address with one WARN until it
// works again.
TEST(agent_servers_move, heartbeats_follow_the_name_and_a_lost_name_keeps_its_address) {
    // Three lookups' time, and some for a busy machine.
    const int follow_ms = 3 * 2000 + 2000;
    scene_result r =
        play("files", {"127.0.0.2", "127.0.0.3", "::1"}, {"127.0.0.2"}, 2, {k_name},
             [&](scene& sc) -> std::string {
                 auto first = sc.servers.next_heartbeat("127.0.0.2", 5000);
                 if (!first) return "no heartbeat at 127.0.0.2";
                 std::string id = first->get("id");
                 for (const char* to : {"127.0.0.3", "::1"}) {
                     sc.hosts.set(hosts_text({to}));
                     auto hb = sc.servers.next_heartbeat(to, follow_ms);
                     if (!hb || hb->get("id") != id)
                         return "no heartbeat with id " + id + " at " + to;
                 }
                 // Lost: three lookups fail, the heartbeats stay where they were.
                 sc.hosts.set(hosts_text({}));
                 if (!sc.agent.wait_stderr("cannot resolve " + k_name + " again", follow_ms))
                     return "no WARN for the lost name";
                 usleep(3 * 2000 * 1000);
                 if (!sc.servers.next_heartbeat("::1", 3000))
                     return "no heartbeat at ::1 while lost";
                 // Back, then lost again: a second WARN.
                 sc.hosts.set(hosts_text({"127.0.0.2"}));
                 if (!sc.servers.next_heartbeat("127.0.0.2", follow_ms))
                     return "no heartbeat at 127.0.0.2 once the name is back";
                 sc.hosts.set(hosts_text({}));
                 usleep(follow_ms * 1000);
                 return "";
             });
    if (!r.refused.empty()) GTEST_SKIP() << r.refused;
    ASSERT_EQ(r.failed, "") << r.err;
    for (const char* line : {"INFO: server zeb-server now at 127.0.0.3 (was 127.0.0.2)\n",
                             "INFO: server zeb-server now at ::1 (was 127.0.0.3)\n",
                             "INFO: server zeb-server now at 127.0.0.2 (was ::1)\n"})
        EXPECT_EQ(count_of(r.err, line), 1u) << line << r.err;
    EXPECT_EQ(count_of(r.err, "WARN: cannot resolve zeb-server again: "), 2u) << r.err;
    EXPECT_NE(r.err.find("; its addresses stay\n"), std::string::npos) << r.err;
}

// A server that answered and falls silent is looked up at once, long before
// its "resolve_interval": the agent finds it at its new address.
TEST(agent_servers_move, a_silent_server_is_looked_up_again) {
    scene_result r = play("files", {"127.0.0.2", "127.0.0.3"}, {"127.0.0.2"}, 3600, {k_name},
                          [&](scene& sc) -> std::string {
                              if (!sc.servers.next_heartbeat("127.0.0.2", 5000))
                                  return "no heartbeat at 127.0.0.2";
                              sc.hosts.set(hosts_text({"127.0.0.3"}));
                              sc.servers.at["127.0.0.2"]->set_auto_ack(false);
                              // Three silent heartbeats, the next one looks the name up.
                              if (!sc.servers.next_heartbeat("127.0.0.3", 4 * 1000 + 3000))
                                  return "no heartbeat at 127.0.0.3";
                              return "";
                          });
    if (!r.refused.empty()) GTEST_SKIP() << r.refused;
    ASSERT_EQ(r.failed, "") << r.err;
    EXPECT_NE(r.err.find("INFO: server zeb-server now at 127.0.0.3 (was 127.0.0.2)"),
              std::string::npos)
        << r.err;
}

// More addresses than the table holds: the name's connections fill it up to
// eight beside the numeric host's, in the order of the hosts file.
TEST(agent_servers_move, a_name_with_more_addresses_than_slots_fills_the_table) {
    std::vector<std::string> addrs;
    for (int i = 11; i <= 19; i++) addrs.push_back("127.0.0." + std::to_string(i));
    std::vector<std::string> all = addrs;
    all.push_back("127.0.0.2");
    std::set<std::string> reached, ids;
    scene_result r =
        play("files", all, {addrs[0]}, 1, {k_name, "127.0.0.2"}, [&](scene& sc) -> std::string {
            if (!sc.servers.next_heartbeat("127.0.0.2", 5000)) return "no heartbeat at 127.0.0.2";
            sc.hosts.set(hosts_text(addrs));
            if (!sc.agent.wait_stderr("now at 127.0.0.17 (was none)", 6000))
                return "the table did not fill";
            // Two heartbeats since: one of each connection has arrived.
            usleep(2500000);
            for (const auto& [addr, server] : sc.servers.at)
                for (const received_packet& p : server->matching(is_heartbeat)) {
                    reached.insert(addr);
                    ids.insert(p.get("id"));
                }
            return "";
        });
    if (!r.refused.empty()) GTEST_SKIP() << r.refused;
    ASSERT_EQ(r.failed, "") << r.err;
    std::set<std::string> want(all.begin(), all.end());
    want.erase("127.0.0.18");
    want.erase("127.0.0.19");
    EXPECT_EQ(reached, want) << r.err;
    EXPECT_EQ(ids, (std::set<std::string>{"1", "2", "3", "4", "5", "6", "7", "8"})) << r.err;
}

// A lookup that hangs (a name server that never answers): WARN at its
// deadline, the heartbeats go on to the address in use, and SIGTERM stops
// the agent at once although the lookup still runs.
TEST(agent_servers_move, a_hanging_lookup_holds_up_neither_heartbeats_nor_the_stop) {
    double warned_after = -1, largest_gap = -1, stop_from = -1;
    scene_result r =
        play("files dns", {"127.0.0.2"}, {"127.0.0.2"}, 2, {k_name}, [&](scene& sc) -> std::string {
            if (!sc.servers.next_heartbeat("127.0.0.2", 5000)) return "no heartbeat at 127.0.0.2";
            sc.hosts.set(hosts_text({}));
            double lost = clock_mono_s();
            if (!sc.agent.wait_stderr("no answer within 5 s", 2000 + 5000 + 3000))
                return "no WARN at the deadline";
            warned_after = clock_mono_s() - lost;
            if (sc.name_server.packets().empty()) return "no question reached the name server";
            usleep(2000000);
            largest_gap =
                largest_heartbeat_gap(sc.servers.at["127.0.0.2"]->packets(), lost, clock_mono_s());
            stop_from = clock_mono_s();
            return "";
        });
    double stop_took = clock_mono_s() - stop_from;
    if (!r.refused.empty()) GTEST_SKIP() << r.refused;
    ASSERT_EQ(r.failed, "") << r.err;
    EXPECT_GE(warned_after, 4.5) << r.err;
    EXPECT_EQ(count_of(r.err,
                       "WARN: cannot resolve zeb-server again: no answer within 5 s; its "
                       "addresses stay\n"),
              1u)
        << r.err;
    // One heartbeat a second throughout; a busy machine may stretch one gap.
    EXPECT_LT(largest_gap, 2.5) << r.err;
    // The stop waited for no lookup (exits_0_after allows it 3 s).
    EXPECT_LT(stop_took, 2.5) << r.err;
}
