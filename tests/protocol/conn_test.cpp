#include "protocol/conn.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>
#include <unistd.h>

#include <optional>
#include <string>

#include "platform/log.h"
#include "support/addresses.h"
#include "support/fake_server.h"
#include "support/records.h"

namespace {

// Gives each test an empty table, and debug level so that INFO lines such as "connected to" appear
// in the captured text.
class conn_table : public ::testing::Test {
  protected:
    void SetUp() override {
        conns_reset();
        saved_level_ = g_log_level;
        g_log_level = LOG_LVL_DEBUG;
    }
    void TearDown() override {
        // Resetting here too keeps a test's connections from reaching whatever runs next.
        conns_reset();
        g_log_level = saved_level_;
    }
    int32_t saved_level_ = 0;
};

// A numeric address and port as recvfrom would give them as a source.
struct sockaddr_storage source(const char* addr, int port) {
    // A zero length means the text was not a numeric address; the check reports it, and the
    // storage is still returned.
    socket_address a = numeric_address(addr, port);
    EXPECT_NE(a.len, 0u) << addr;
    return a.ss;
}

// The source of the next datagram on the connection's socket, within 2 s.
std::optional<struct sockaddr_storage> next_source(const conn& c) {
    // Polling first bounds the wait: a lost datagram gives nullopt after 2 s, where recvfrom alone
    // could block.
    struct pollfd p = {c.sock, POLLIN, 0};
    if (poll(&p, 1, 2000) != 1) return std::nullopt;
    char buf[512];
    struct sockaddr_storage src;
    socklen_t len = sizeof src;
    if (recvfrom(c.sock, buf, sizeof buf, 0, reinterpret_cast<struct sockaddr*>(&src), &len) < 0)
        return std::nullopt;
    return src;
}

}  // namespace

TEST_F(conn_table, unresolved_host_uses_no_number_and_failed_socket_uses_one) {
    testing::internal::CaptureStderr();
    conns_open(unresolvable_host().c_str(), 50003, "agent");
    conns_open("127.0.0.1", 50003, "agent");
    // Lower the descriptor limit to the next free number: the next socket fails.
    struct rlimit saved;
    getrlimit(RLIMIT_NOFILE, &saved);
    // dup yields the lowest free descriptor. The limit is one above the highest number allowed, so
    // setting it to probe makes that very number unavailable: with probe 7, only 0 to 6 may be
    // used.
    int probe = dup(0);
    close(probe);
    struct rlimit tight = {static_cast<rlim_t>(probe), saved.rlim_max};
    setrlimit(RLIMIT_NOFILE, &tight);
    conns_open("::1", 50003, "agent");
    // Restored before the last open, which has to succeed.
    setrlimit(RLIMIT_NOFILE, &saved);
    conns_open("::1", 50003, "agent");
    std::string err = testing::internal::GetCapturedStderr();

    ASSERT_EQ(g_nconns, 2);
    EXPECT_EQ(g_conns[0].id, 1);
    EXPECT_STREQ(g_conns[0].addr, "127.0.0.1");
    EXPECT_EQ(g_conns[1].id, 3);
    EXPECT_STREQ(g_conns[1].addr, "::1");
    EXPECT_NE(err.find("ERROR: cannot resolve " + unresolvable_host()), std::string::npos);
    EXPECT_NE(err.find("ERROR: socket: Too many open files"), std::string::npos);
    EXPECT_NE(err.find("INFO: connected to ::1"), std::string::npos);
}

TEST_F(conn_table, at_most_eight_connections) {
    // Ten attempts against room for eight: the last two must be ignored.
    for (int i = 0; i < 10; i++) conns_open(i % 2 ? "127.0.0.1" : "::1", 50003, "a");
    EXPECT_EQ(g_nconns, 8);
    EXPECT_EQ(g_conns[7].id, 8);
    conns_close();
    // Closing again must be harmless and leave the sockets at -1.
    conns_close();
    for (int i = 0; i < g_nconns; i++) EXPECT_EQ(g_conns[i].sock, -1);
}

TEST_F(conn_table, send_appends_name_id_time_and_sets_last_send) {
    fake_server server("::1");
    // The name is longer than its field and is expected back cut to 255 characters.
    conns_open("::1", server.port(), std::string(300, 'n').c_str());
    ASSERT_EQ(g_nconns, 1);
    auto m = new_record();
    kv_set(*m, "acks", "0");
    conn_send(g_conns[0], "HTB", *m);
    auto p = server.wait_type("HTB", 2000);
    ASSERT_TRUE(p.has_value());
    // The record's own pair comes first, followed by the name, id and time that conn_send adds.
    ASSERT_EQ(p->pairs.size(), 4u);
    EXPECT_EQ(p->pairs[0], (std::pair<std::string, std::string>{"acks", "0"}));
    EXPECT_EQ(p->get("name"), std::string(255, 'n'));
    EXPECT_EQ(p->get("id"), "1");
    std::string t = p->get("time");
    // The dot and three digits make 4 characters, so the time has millisecond precision: "12.345"
    // gives 6 - 2 = 4.
    ASSERT_EQ(t.size() - t.find('.'), 4u) << t;
    EXPECT_GT(conn_last_send(g_conns[0]), 1e9);

    // A full record loses the three pairs; an oversized frame is not sent.
    auto full = new_record();
    // 64 pairs, valued 0 to 63, fill the record and leave no room for name, id and time.
    for (int i = 0; i < 64; i++) kv_set_int(*full, "n", i);
    conn_send(g_conns[0], "PLG", *full);
    auto q = server.wait_type("PLG", 2000);
    ASSERT_TRUE(q.has_value());
    EXPECT_EQ(q->pairs.size(), 63u);  // the decoder keeps 63 besides "ID"
    // Values 0 to 62 make up the 63 pairs kept, so the last one sent, 63, is missing.
    EXPECT_EQ(q->pairs.back().second, "62");
    EXPECT_FALSE(q->has("name"));
}

TEST_F(conn_table, oversized_frame_logs_and_sends_nothing) {
    fake_server server;
    conns_open("127.0.0.1", server.port(), "a");
    auto m = new_record();
    // A fixed seed gives the same noise on each run. The bytes range from 1 to 255: they hardly
    // compress, and none is a zero that would end the C string early.
    unsigned x = 12345;
    for (int i = 0; i < 16; i++) {
        std::string v(4095, 'a');
        for (auto& ch : v) {
            x = x * 1103515245u + 12345u;
            ch = static_cast<char>(1 + (x >> 16) % 255);
        }
        kv_set(*m, "r", v.c_str());
    }
    testing::internal::CaptureStderr();
    conn_send(g_conns[0], "PLG", *m);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("WARN: proto_encode failed"), std::string::npos);
    // A frame that was never sent must not count as a send.
    EXPECT_EQ(conn_last_send(g_conns[0]), 0.0);
    EXPECT_FALSE(server.wait_count(1, 300));
}

TEST_F(conn_table, sends_to_the_resolved_address_and_knows_its_servers_answers) {
    for (const char* addr : {"127.0.0.1", "::1"}) {
        SCOPED_TRACE(addr);
        conns_reset();
        fake_server server(addr);
        // Shares the server's address but not its port, so its answers show that the port is
        // compared too.
        fake_server stranger(addr);  // the server's address, another port
        // Only the port's low 16 bits reach the wire.
        conns_open(addr, server.port() + 65536, "a");
        ASSERT_EQ(g_nconns, 1);
        conn& c = g_conns[0];
        EXPECT_STREQ(c.addr, addr);
        auto m = new_record();
        conn_send(c, "HTB", *m);
        auto hb = server.wait_type("HTB", 2000);
        ASSERT_TRUE(hb.has_value());

        // The heartbeat's source is the connection's own address and port, known to the server
        // only from that datagram, so the send has to come first.
        server.send("ACK", {}, hb->from, hb->from_len);
        auto from_server = next_source(c);
        ASSERT_TRUE(from_server.has_value());
        EXPECT_TRUE(conn_from_server(c, *from_server));
        stranger.send("ACK", {}, hb->from, hb->from_len);
        auto from_stranger = next_source(c);
        ASSERT_TRUE(from_stranger.has_value());
        EXPECT_FALSE(conn_from_server(c, *from_stranger));
    }
}

TEST_F(conn_table, an_answer_counts_only_from_the_servers_family_address_and_port) {
    conns_open("127.0.0.1", 50003, "a");
    conns_open("::1", 50003, "a");
    ASSERT_EQ(g_nconns, 2);
    // References into the table: nothing may reopen or reset it while the cases are in use.
    const conn& v4 = g_conns[0];
    const conn& v6 = g_conns[1];
    // Only the family is set; an answer of a family that is neither IPv4 nor IPv6 must be refused.
    struct sockaddr_storage unix_family = {};
    unix_family.ss_family = AF_UNIX;
    struct source_case {
        const conn& c;
        struct sockaddr_storage src;
        bool accepted;
        const char* what;
    } cases[] = {
        {v4, source("127.0.0.1", 50003), true, "the IPv4 server"},
        {v4, source("127.0.0.1", 50004), false, "another port"},
        {v4, source("127.0.0.2", 50003), false, "another address"},
        {v4, source("::ffff:127.0.0.1", 50003), false, "the address mapped into IPv6"},
        {v4, source("::1", 50003), false, "the other connection's server"},
        {v4, unix_family, false, "another family"},
        {v6, source("::1", 50003), true, "the IPv6 server"},
        {v6, source("::1", 50004), false, "another port"},
        {v6, source("::2", 50003), false, "another address"},
        {v6, source("127.0.0.1", 50003), false, "the other connection's server"},
    };
    for (const auto& k : cases) EXPECT_EQ(conn_from_server(k.c, k.src), k.accepted) << k.what;
}

namespace {

// The table as text: "id/host/address" per entry, "-" for one given up.
std::string table_text() {
    std::string out;
    for (int i = 0; i < g_nconns; i++) {
        const conn& c = g_conns[i];
        if (!out.empty()) out += ' ';
        if (c.sock < 0) {
            EXPECT_EQ(c.host, -1) << i;
            out += '-';
            continue;
        }
        EXPECT_EQ(c.family, c.server.ss_family) << i;
        out += std::to_string(c.id) + "/" + std::to_string(c.host) + "/" + c.addr;
    }
    return out;
}

// conns_update with the addresses written as text, and what it logged.
std::string update(int32_t host, const std::vector<std::string>& addrs) {
    std::vector<sockaddr_storage> list;
    for (const std::string& a : addrs) list.push_back(source(a.c_str(), 0));
    testing::internal::CaptureStderr();
    conns_update(host, host == 0 ? "db" : "web", list);
    return testing::internal::GetCapturedStderr();
}

}  // namespace

// A host's connections follow its addresses in the resolver's order: the
// oldest keep their ids, a surplus one is given up, a new address takes a
// free entry while the table has one, and the other hosts stay as they were.
TEST_F(conn_table, update_follows_the_addresses_of_one_host) {
    conns_open("127.0.0.2", 50003, "a");
    conns_open("127.0.0.3", 50003, "a");
    struct step {
        int32_t host;
        std::vector<std::string> addrs;
        std::string table;
        std::vector<std::string> logged;  // each in the log; empty: nothing at all
    } steps[] = {
        {0, {"127.0.0.2"}, "1/0/127.0.0.2 2/1/127.0.0.3", {}},
        {0,
         {"127.0.0.9"},
         "1/0/127.0.0.9 2/1/127.0.0.3",
         {"INFO: server db now at 127.0.0.9 (was 127.0.0.2)"}},
        {0,
         {"::1", "127.0.0.9"},
         "1/0/::1 2/1/127.0.0.3 3/0/127.0.0.9",
         {"INFO: server db now at ::1 (was 127.0.0.9)", "server db now at 127.0.0.9 (was none)"}},
        // Nine addresses for the five free entries: the last four are left out.
        {1,
         {"127.0.1.1", "127.0.1.2", "127.0.1.3", "127.0.1.4", "127.0.1.5", "127.0.1.6", "127.0.1.7",
          "127.0.1.8", "127.0.1.9"},
         "1/0/::1 2/1/127.0.1.1 3/0/127.0.0.9 4/1/127.0.1.2 5/1/127.0.1.3 6/1/127.0.1.4 "
         "7/1/127.0.1.5 8/1/127.0.1.6",
         {"server web now at 127.0.1.1 (was 127.0.0.3)", "server web now at 127.0.1.6 (was none)"}},
        {1,
         {"127.0.1.1", "127.0.1.2"},
         "1/0/::1 2/1/127.0.1.1 3/0/127.0.0.9 4/1/127.0.1.2 - - - -",
         {"INFO: server web no longer at 127.0.1.3", "server web no longer at 127.0.1.6"}},
        // The primary connection is its host's oldest: it stays.
        {0,
         {"127.0.0.7"},
         "1/0/127.0.0.7 2/1/127.0.1.1 - 4/1/127.0.1.2 - - - -",
         {"server db now at 127.0.0.7 (was ::1)", "server db no longer at 127.0.0.9"}},
        {0,
         {"127.0.0.7", "::1"},
         "1/0/127.0.0.7 2/1/127.0.1.1 9/0/::1 4/1/127.0.1.2 - - - -",
         {"server db now at ::1 (was none)"}},
    };
    for (const step& s : steps) {
        std::string log = update(s.host, s.addrs);
        EXPECT_EQ(table_text(), s.table) << s.table;
        if (s.logged.empty()) {
            EXPECT_EQ(log, "") << s.table;
        }
        for (const std::string& line : s.logged)
            EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
    }
    EXPECT_EQ(g_nconns, CONN_MAX);
}

// A moved connection sends to its new address, of either family, and takes
// answers from there alone.
TEST_F(conn_table, a_moved_connection_sends_to_and_hears_its_new_address) {
    server_pair servers;
    if (!servers.ok()) GTEST_SKIP() << "no ::1 here";
    conns_open("127.0.0.2", servers.v4->port(), "a");
    for (fake_server* server : {servers.v4.get(), servers.v6.get(), servers.v4.get()}) {
        const char* addr = server == servers.v4.get() ? "127.0.0.1" : "::1";
        SCOPED_TRACE(addr);
        size_t seen = server->packets().size();
        update(0, {addr});
        conn& c = g_conns[0];
        ASSERT_GE(c.sock, 0);
        EXPECT_EQ(c.id, 1);
        auto m = new_record();
        conn_send(c, "HTB", *m);
        auto hb = server->wait_type("HTB", 2000, "", seen);
        ASSERT_TRUE(hb.has_value());
        server->send("ACK", {}, hb->from, hb->from_len);
        auto from = next_source(c);
        ASSERT_TRUE(from.has_value());
        EXPECT_TRUE(conn_from_server(c, *from));
        EXPECT_FALSE(conn_from_server(c, source("127.0.0.2", server->port())));
    }
}
