#include "monitors/ping/icmp_packet.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "support/records.h"

TEST(icmp_packet, checksum_and_echo_bytes) {
    const uint8_t rfc1071[] = {0x00, 0x01, 0xf2, 0x03, 0xf4, 0xf5, 0xf6, 0xf7};
    EXPECT_EQ(icmp_checksum(rfc1071), 0x220d);
    const uint8_t odd[] = {0x01};
    EXPECT_EQ(icmp_checksum(odd), 0xfeff);

    uint8_t pkt[ICMP_HEADER + ICMP_PAYLOAD];
    icmp_build_echo(pkt, false, 0x1234, 0xabcd);
    EXPECT_EQ(pkt[0], 8);
    EXPECT_EQ(pkt[1], 0);
    EXPECT_EQ(pkt[4], 0x12);
    EXPECT_EQ(pkt[5], 0x34);
    EXPECT_EQ(pkt[6], 0xab);
    EXPECT_EQ(pkt[7], 0xcd);
    EXPECT_EQ(icmp_checksum(pkt), 0);  // a correct sum sums to zero
    icmp_build_echo(pkt, true, 1, 2);
    EXPECT_EQ(pkt[0], 128);
    EXPECT_EQ(pkt[2], 0);  // left to the kernel
}

TEST(icmp_packet, only_echo_replies_parse) {
    uint8_t v4[ICMP_HEADER + ICMP_PAYLOAD];
    icmp_build_echo(v4, false, 7, 9);
    icmp_echo_reply r{};
    EXPECT_FALSE(icmp_parse_reply(v4, false, false, r));  // a request
    v4[0] = 0;
    ASSERT_TRUE(icmp_parse_reply(v4, false, false, r));
    EXPECT_EQ(r.id, 7);
    EXPECT_EQ(r.seq, 9);
    EXPECT_FALSE(icmp_parse_reply({v4, 7}, false, false, r));  // cut
    EXPECT_FALSE(icmp_parse_reply(v4, true, false, r));        // not ICMPv6
    v4[0] = 3;                                                 // destination unreachable
    EXPECT_FALSE(icmp_parse_reply(v4, false, false, r));

    // A raw IPv4 socket hands over the IP header first.
    uint8_t ip[24 + sizeof v4] = {0x46};  // version 4, 24-byte header
    icmp_build_echo(v4, false, 5, 6);
    v4[0] = 0;
    memcpy(ip + 24, v4, sizeof v4);
    ASSERT_TRUE(icmp_parse_reply(ip, false, true, r));
    EXPECT_EQ(r.seq, 6);
    ip[0] = 0x4f;  // a header longer than the packet
    EXPECT_FALSE(icmp_parse_reply({ip, 30}, false, true, r));
    ip[0] = 0x44;  // shorter than the least header
    EXPECT_FALSE(icmp_parse_reply(ip, false, true, r));
    ip[0] = 0x65;  // not IPv4
    EXPECT_FALSE(icmp_parse_reply(ip, false, true, r));

    uint8_t v6[ICMP_HEADER + ICMP_PAYLOAD];
    icmp_build_echo(v6, true, 1, 2);
    EXPECT_FALSE(icmp_parse_reply(v6, true, false, r));
    v6[0] = 129;
    EXPECT_TRUE(icmp_parse_reply(v6, true, false, r));
    v6[1] = 1;  // a code that no echo reply has
    EXPECT_FALSE(icmp_parse_reply(v6, true, false, r));
}

TEST(icmp_figures, as_ping_prints_them) {
    auto tally = [](int sent, std::vector<int64_t> rtts) {
        icmp_tally t;
        t.sent = sent;
        for (int64_t v : rtts) icmp_tally_add(t, v);
        return t;
    };
    struct {
        const char* what;
        icmp_tally t;
        const char *min, *avg, *max, *loss;
    } cases[] = {
        {"all back", tally(3, {41, 45, 61}), "0.04100", "0.04900", "0.06100", "0.00000"},
        {"avg in whole microseconds", tally(2, {1000, 1001}), "1.00000", "1.00000", "1.00100",
         "0.00000"},
        {"one of three lost", tally(3, {120, 80}), "0.08000", "0.10000", "0.12000", "33.33330"},
        {"two of three lost", tally(3, {2500}), "2.50000", "2.50000", "2.50000", "66.66670"},
        {"a clock step back counts as 0", tally(1, {-5}), "0.00000", "0.00000", "0.00000",
         "0.00000"},
        {"nothing back", tally(3, {}), "inf", "inf", "inf", "100.00000"},
        {"nothing sent", tally(0, {}), "inf", "inf", "inf", "100.00000"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto msg = new_record();
        report_builder b(*msg);
        ping_add_host(b, "h", icmp_figures(c.t));
        EXPECT_EQ(pairs_of(*msg), (kv_list{{"h_rtt_min", c.min},
                                           {"h_rtt_avg", c.avg},
                                           {"h_rtt_max", c.max},
                                           {"h_loss", c.loss}}));
    }
}

// Which echo a reply answers: the first reply to an awaited echo counts, at
// whatever time it comes; duplicates, unknown numbers and echoes that fell
// out of the ring do not.
TEST(icmp_echo_book, replies_count_once_for_awaited_echoes) {
    constexpr int64_t ms = 1000000;
    struct step {
        bool send;  // an echo (seq, at), else a reply (seq, at)
        uint16_t seq;
        int64_t at_ms;
        bool ok_or_counted;  // the send worked / the reply counted
    };
    struct book_case {
        const char* what;
        std::vector<step> steps;
        int sent, received, awaited;
        int64_t max_us;
    } cases[] = {
        {"in order", {{true, 1, 0, true}, {false, 1, 5, true}}, 1, 1, 0, 5000},
        {"a duplicate counts once",
         {{true, 1, 0, true}, {false, 1, 5, true}, {false, 1, 6, false}},
         1,
         1,
         0,
         5000},
        {"a number never sent", {{true, 1, 0, true}, {false, 2, 5, false}}, 1, 0, 1, 0},
        {"late replies still count, out of order",
         {{true, 7, 0, true},
          {true, 8, 1000, true},
          {false, 8, 2500, true},
          {false, 7, 2600, true}},
         2,
         2,
         0,
         2600000},
        {"a failed send is lost, not awaited",
         {{true, 1, 0, false}, {false, 1, 5, false}},
         1,
         0,
         0,
         0},
        {"sequence numbers wrap", {{true, 65535, 0, true}, {false, 65535, 1, true}}, 1, 1, 0, 1000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        icmp_echo_book book;
        for (const step& s : c.steps) {
            if (s.send)
                book.sent(s.seq, s.at_ms * ms, s.ok_or_counted);
            else
                EXPECT_EQ(book.answered(s.seq, s.at_ms * ms), s.ok_or_counted) << s.seq;
        }
        EXPECT_EQ(book.tally().sent, c.sent);
        EXPECT_EQ(book.tally().received, c.received);
        EXPECT_EQ(book.awaited(), c.awaited);
        EXPECT_EQ(book.tally().max_us, c.max_us);
    }

    // An echo more than a ring behind is no longer awaited.
    icmp_echo_book book;
    for (int i = 0; i < icmp_echo_book::k_ring + 1; ++i)
        book.sent(static_cast<uint16_t>(i), i * ms, true);
    EXPECT_EQ(book.awaited(), icmp_echo_book::k_ring);
    EXPECT_FALSE(book.answered(0, 100 * ms));
    EXPECT_TRUE(book.answered(1, 100 * ms));
}

// After the last echo: the timeout when nothing came back, otherwise twice
// the longest round trip, but never less than the second between echoes.
TEST(icmp_linger, as_the_ping_command_waits) {
    auto tally = [](std::vector<int64_t> rtts) {
        icmp_tally t;
        t.sent = 5;
        for (int64_t v : rtts) icmp_tally_add(t, v);
        return t;
    };
    struct {
        const char* what;
        icmp_tally t;
        int timeout_s;
        int64_t ms;
    } cases[] = {
        {"nothing back", tally({}), 1, 1000},
        {"nothing back, longer timeout", tally({}), 5, 5000},
        {"slow path", tally({1500000, 1501000}), 1, 3002},
        {"slower than the timeout allows", tally({2500000}), 1, 5000},
        {"fast path: the one-second floor", tally({40, 61}), 5, 1000},
        {"a timeout of 0 is no wait", tally({}), 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(icmp_linger_ns(c.t, c.timeout_s), c.ms * 1000000);
    }
}
