#include "protocol/auth.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "protocol/auth_replay.h"
#include "protocol/packet.h"
#include "protocol/report_builder.h"
#include "support/auth_keys.h"
#include "support/files.h"
#include "support/records.h"

namespace {

std::string hex(const auth_mac& m) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (uint8_t b : m.bytes) {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

std::span<const uint8_t> bytes(const std::string& s) {
    return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// A key set read from a file of these keys.
std::unique_ptr<auth_keys> keys_of(const std::vector<std::string>& lines) {
    auto k = std::make_unique<auth_keys>();
    std::string reason;
    EXPECT_TRUE(k->load(key_file(lines).c_str(), &reason)) << reason;
    return k;
}

// text with ";mac=" and its signature under the first of keys.
std::string signed_text(const auth_keys& keys, const std::string& type, const std::string& text) {
    char mac[AUTH_MAC_HEX + 1];
    auth_sign(keys, type, text, mac);
    return text + ";mac=" + mac;
}

std::string encode(const char* type, const kv_msg& m, const auth_keys* signer) {
    std::vector<uint8_t> frame(PACKET_MAX);
    size_t n =
        packet_encode(type, m, std::span<uint8_t, PACKET_MAX>(frame.data(), PACKET_MAX), signer);
    return std::string(reinterpret_cast<char*>(frame.data()), n);
}

// The VmFlags of the mapping that holds p, from /proc/self/smaps.
std::string vm_flags_at(const void* p) {
    std::ifstream in("/proc/self/smaps");
    auto at = reinterpret_cast<uintptr_t>(p);
    bool inside = false;
    for (std::string line; std::getline(in, line);) {
        unsigned long lo = 0, hi = 0;
        if (sscanf(line.c_str(), "%lx-%lx ", &lo, &hi) == 2 && line.find(':') > line.find(' ')) {
            inside = at >= lo && at < hi;
        } else if (inside && line.rfind("VmFlags:", 0) == 0) {
            return line;
        }
    }
    return "";
}

}  // namespace

// The test vectors of RFC 4231, each message given in two parts as a packet
// gives its type and text.
TEST(auth, hmac_sha256_gives_the_rfc_4231_vectors) {
    struct vector_case {
        std::string key, data, mac;
    };
    const std::string long_key(131, '\xaa');
    const vector_case cases[] = {
        {std::string(20, '\x0b'), "Hi There",
         "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
        {"Jefe", "what do ya want for nothing?",
         "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
        {std::string(20, '\xaa'), std::string(50, '\xdd'),
         "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
        {"\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c\x0d\x0e\x0f\x10\x11\x12\x13\x14\x15"
         "\x16\x17\x18\x19",
         std::string(50, '\xcd'),
         "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
        // Test case 5 gives only the first 128 bits.
        {std::string(20, '\x0c'), "Test With Truncation", "a3b6167473100ee06e0c796c2955552b"},
        {long_key, "Test Using Larger Than Block-Size Key - Hash Key First",
         "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
        {long_key,
         "This is a test using a larger than block-size key and a larger than block-size data. "
         "The key needs to be hashed before being used by the HMAC algorithm.",
         "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
    };
    for (const auto& c : cases) {
        for (size_t split : {size_t{0}, size_t{3}, c.data.size()}) {
            auth_mac mac;
            std::string_view data(c.data);
            auth_hmac_sha256(bytes(c.key), data.substr(0, split), data.substr(split), &mac);
            EXPECT_EQ(hex(mac).substr(0, c.mac.size()), c.mac) << c.data << " split at " << split;
        }
    }
}

TEST(auth, key_file_is_refused_with_its_reason) {
    const std::string k = new_key();
    std::string dir = temp_dir();
    struct file_case {
        std::string name, path, reason;
    };
    const file_case cases[] = {
        {"missing", dir + "/none", "No such file or directory"},
        {"directory", dir, "not a regular file"},
        {"group reads", key_file({k}, 0640), "group or others may read or write it (mode 0640)"},
        {"others write", key_file({k}, 0602), "group or others may read or write it (mode 0602)"},
        {"empty", key_file_text(""), "no key in the file"},
        {"blank lines", key_file_text("\n  \t\r\n\n"), "no key in the file"},
        {"short key", key_file({k, std::string(31, 'x')}),
         "key on line 2 is shorter than 32 bytes"},
        {"short once trimmed", key_file_text(std::string(31, 'x') + " \t\r\n"),
         "key on line 1 is shorter than 32 bytes"},
        {"third key", key_file({k, k, k}), "more than 2 keys"},
        {"too large", key_file_text(k + "\n" + std::string(5000, '\n')), "larger than 4096 bytes"},
    };
    for (const auto& c : cases) {
        auth_keys keys;
        std::string reason;
        EXPECT_FALSE(keys.load(c.path.c_str(), &reason)) << c.name;
        EXPECT_EQ(reason, c.reason) << c.name;
        EXPECT_EQ(keys.count(), 0) << c.name;
    }
}

TEST(auth, key_file_keys_are_the_lines_without_trailing_blanks) {
    const std::string a(32, 'a');
    const std::string b = " leading blanks stay, and so do inner ones " + std::string(8, 'b');
    struct file_case {
        std::string text;
        std::vector<std::string> keys;
    };
    const file_case cases[] = {
        {a, {a}},
        {a + "\r\n", {a}},
        {"\n\n" + a + " \t \r\n\n\r\n" + b + "\t\n", {a, b}},
    };
    for (const auto& c : cases) {
        auth_keys keys;
        std::string reason;
        ASSERT_TRUE(keys.load(key_file_text(c.text).c_str(), &reason)) << reason;
        ASSERT_EQ(keys.count(), static_cast<int>(c.keys.size()));
        for (size_t i = 0; i < c.keys.size(); i++) {
            auto got = keys.key(static_cast<int>(i));
            EXPECT_EQ(std::string(reinterpret_cast<const char*>(got.data()), got.size()),
                      c.keys[i]);
        }
    }
}

// The keys stay in their own pages, which a core dump leaves out.
TEST(auth, keys_live_in_pages_left_out_of_core_dumps) {
    auto keys = keys_of({new_key()});
    std::string flags = vm_flags_at(keys->key(0).data());
    ASSERT_FALSE(flags.empty()) << "no mapping found for the keys";
    EXPECT_NE(flags.find(" dd"), std::string::npos) << flags;
    keys->wipe();
    EXPECT_EQ(keys->count(), 0);
}

TEST(auth, check_judges_each_kind_of_payload) {
    const std::string a = new_key(), b = new_key();
    auto ab = keys_of({a, b});
    auto only_a = keys_of({a});
    auto only_b = keys_of({b});
    const double now = 1706702400.5;
    const std::string body = "cmd=uptime;time=1706702400.125";
    struct check_case {
        const char* name;
        std::string payload;
        auth_verdict verdict;
        int64_t skew = 0;
    };
    std::string good = signed_text(*only_a, "CMD", body);
    std::string upper = good;
    for (size_t i = upper.size() - 64; i < upper.size(); i++)
        upper[i] = static_cast<char>(toupper(upper[i]));
    const check_case cases[] = {
        {"signed with the first key", good, auth_verdict::ok},
        {"signed with the second key", signed_text(*only_b, "CMD", body), auth_verdict::ok},
        {"time without decimals", signed_text(*only_a, "CMD", "cmd=x;time=1706702401"),
         auth_verdict::ok},
        {"time with blanks before it", signed_text(*only_a, "CMD", "cmd=x; time= 1706702401"),
         auth_verdict::ok},
        {"unsigned", body, auth_verdict::unsigned_packet},
        {"another key", signed_text(*keys_of({new_key()}), "CMD", body),
         auth_verdict::bad_signature},
        {"signed as another type", signed_text(*only_a, "ACK", body), auth_verdict::bad_signature},
        {"text changed", "cmd=reboot;time=1706702400.125" + good.substr(body.size()),
         auth_verdict::bad_signature},
        {"upper-case hex", upper, auth_verdict::bad_signature},
        {"mac cut short", good.substr(0, good.size() - 1), auth_verdict::bad_signature},
        {"a pair after the mac", good + ";x=1", auth_verdict::bad_signature},
        {"no time", signed_text(*only_a, "CMD", "cmd=uptime"), auth_verdict::no_time},
        {"time not a number", signed_text(*only_a, "CMD", "cmd=x;time=soon"),
         auth_verdict::no_time},
        {"two times", signed_text(*only_a, "CMD", "time=1706702400;cmd=x;time=1706702400"),
         auth_verdict::no_time},
        {"120 s old", signed_text(*only_a, "CMD", "cmd=x;time=1706702280.4"),
         auth_verdict::clock_skew, 120},
        {"61 s ahead", signed_text(*only_a, "CMD", "cmd=x;time=1706702461.6"),
         auth_verdict::clock_skew, 61},
        {"just within the window", signed_text(*only_a, "CMD", "cmd=x;time=1706702340.5"),
         auth_verdict::ok},
    };
    for (const auto& c : cases) {
        auth_result r = auth_check(*ab, "CMD", c.payload, now, 60);
        EXPECT_EQ(r.verdict, c.verdict) << c.name;
        EXPECT_EQ(r.skew_s, c.skew) << c.name;
    }
    // The first key signs; a receiver holding only the second refuses it.
    EXPECT_EQ(auth_check(*only_b, "CMD", signed_text(*ab, "CMD", body), now, 60).verdict,
              auth_verdict::bad_signature);
}

TEST(auth, signed_frame_ends_with_the_mac_and_leaves_the_rest_alone) {
    auto keys = keys_of({new_key()});
    auto msg = new_record({{"acks", "0"}, {"boot", "1"}, {"time", "1706702400.125"}});
    std::string plain = encode("HTB", *msg, nullptr);
    std::string signed_frame = encode("HTB", *msg, keys.get());
    bool ok = false;
    kv_list plain_pairs = pairs_of(*decode_frame(plain, &ok));
    ASSERT_TRUE(ok);
    auto decoded = decode_frame(signed_frame, &ok);
    ASSERT_TRUE(ok);
    kv_list pairs = pairs_of(*decoded);
    ASSERT_EQ(pairs.size(), plain_pairs.size() + 1);
    EXPECT_EQ(kv_list(pairs.begin(), pairs.end() - 1), plain_pairs);
    EXPECT_EQ(pairs.back().first, "mac");
    EXPECT_EQ(pairs.back().second.size(), AUTH_MAC_HEX);

    std::string_view text;
    auto again = new_record();
    ASSERT_TRUE(packet_decode(bytes(signed_frame), *again, &text));
    EXPECT_EQ(auth_check(*keys, "HTB", text, 1706702400.0, 60).verdict, auth_verdict::ok);
}

// A record whose text fills the payload is cut so that the mac still fits
// whole, and the mac covers exactly what was sent.
TEST(auth, signed_full_payload_is_cut_to_leave_room_for_the_mac) {
    auto keys = keys_of({new_key()});
    auto msg = new_record();
    for (int i = 0; i < 20; i++) kv_set(*msg, "k" + std::to_string(i), std::string(4095, 'v'));
    kv_set(*msg, "time", "1706702400");
    std::string frame = encode("PLG", *msg, keys.get());
    ASSERT_FALSE(frame.empty());
    std::string_view text;
    auto in = new_record();
    ASSERT_TRUE(packet_decode(bytes(frame), *in, &text));
    EXPECT_EQ(text.size(), PACKET_PAYLOAD_MAX);
    EXPECT_EQ(text.substr(text.size() - AUTH_TRAILER, 5), ";mac=");
    // The cut lost the "time" pair: the signature holds, the time does not.
    EXPECT_EQ(auth_check(*keys, "PLG", text, 1706702400.0, 60).verdict, auth_verdict::no_time);
}

TEST(auth, replay_memory_is_bounded_and_forgets_what_left_the_window) {
    auth_mac macs[4];
    for (int i = 0; i < 4; i++) memset(macs[i].bytes, i + 1, sizeof macs[i].bytes);
    auth_replay r(3);
    for (int i = 0; i < 4; i++) {
        EXPECT_FALSE(r.seen(macs[i], 1000.0));
        r.remember(macs[i], 1000.0, 60);
    }
    EXPECT_EQ(r.size(), 3u);
    EXPECT_FALSE(r.seen(macs[0], 1000.0)) << "the oldest is forgotten first";
    for (int i = 1; i < 4; i++) EXPECT_TRUE(r.seen(macs[i], 1060.0));
    EXPECT_FALSE(r.seen(macs[1], 1060.5)) << "past its packet's time and the window";
    EXPECT_EQ(r.size(), 0u);
}

// With a key a report has one pair less for its units: "mac" closes it.
TEST(auth, report_room_keeps_a_pair_for_the_mac_only_when_signing) {
    int unsigned_room = report_builder::units_that_fit(0, 1, 0);
    std::string reason;
    ASSERT_TRUE(g_auth_keys.load(key_file({new_key()}).c_str(), &reason)) << reason;
    int signed_room = report_builder::units_that_fit(0, 1, 0);
    g_auth_keys.wipe();
    EXPECT_EQ(unsigned_room, KV_WIRE_PAIRS - KV_TRAILER_PAIRS);
    EXPECT_EQ(signed_room, unsigned_room - 1);
    EXPECT_EQ(report_builder::units_that_fit(0, 1, 0), unsigned_room);
}
