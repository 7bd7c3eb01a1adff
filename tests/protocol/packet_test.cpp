/*
 * Checks the packet codec in both directions. Encoding is compared with frames built by the test
 * support code and decoding is fed such frames, so encoder and decoder are not merely tested
 * against each other. A frame is '!', a three-letter type, ':' and the compressed payload, and the
 * payload is the record's pairs as key=value joined by ';'. Several tests probe the exact limits:
 * 65535 payload bytes, 64 pairs and the field sizes.
 */
#include "protocol/packet.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "support/fake_server.h"
#include "support/records.h"

namespace {

// The reference frame, made from payload text without using packet_encode.
std::string compress2_frame(const std::string& type, const std::string& text) {
    return fake_encode_text(type, text);
}

// Returns just the bytes written, so a record that does not encode gives an empty string.
std::string encode(const char* type, const kv_msg& m) {
    std::vector<uint8_t> frame(PACKET_MAX);
    size_t n = packet_encode(type, m, std::span<uint8_t, PACKET_MAX>(frame.data(), PACKET_MAX));
    return std::string(reinterpret_cast<char*>(frame.data()), n);
}

// The pairs include the leading "ID" pair that carries the packet type; ok tells whether the frame
// was accepted.
kv_list decode(const std::string& frame, bool* ok) {
    return pairs_of(*decode_frame(frame, ok));
}

// The plain text before compression, which lets a test look at joining and cutting alone.
std::string payload(const kv_msg& m) {
    std::vector<char> text(PACKET_PAYLOAD_MAX);
    return std::string(text.data(), packet_payload(m, std::span<char, PACKET_PAYLOAD_MAX>(
                                                          text.data(), PACKET_PAYLOAD_MAX)));
}

}  // namespace

TEST(packet, frame_matches_compress2_at_level_6_on_many_payloads) {
    // A fixed seed, so a failing round can be repeated.
    std::mt19937 rng(7);
    for (int round = 0; round < 300; round++) {
        auto m = new_record();
        int pairs = static_cast<int>(rng() % 20);
        for (int i = 0; i < pairs; i++) {
            // Every third round allows long values, up to 3999 bytes, the others up to 59. Even
            // rounds draw from 5 characters and compress well, odd ones from 90, so the compressor
            // meets quite different inputs.
            std::string v(rng() % (round % 3 == 0 ? 4000 : 60), 'a');
            for (auto& ch : v) ch = static_cast<char>(' ' + rng() % (round % 2 ? 90 : 5));
            kv_set(*m, ("k" + std::to_string(i)).c_str(), v.c_str());
        }
        std::string got = encode("PLG", *m);
        ASSERT_EQ(got, compress2_frame("PLG", payload(*m))) << "round " << round;
    }
}

TEST(packet, payload_text_and_type_bytes) {
    auto m = new_record({{"acks", "0"}, {"boot", "1"}, {"name", "web1"}, {"id", "1"}});
    EXPECT_EQ(payload(*m), "acks=0;boot=1;name=web1;id=1");
    // Only the first three letters of the type go into the frame.
    std::string frame = encode("PLGX", *m);
    EXPECT_EQ(frame.substr(0, 5), "!PLG:");
    EXPECT_EQ(payload(*new_record()), "");
}

TEST(packet, payload_is_cut_at_65535_bytes) {
    // 16 pairs of "kNN=" + 4095 bytes + ';' separators.
    auto build = [](size_t total_value) {
        // Spreads total_value bytes over up to 16 pairs, filling each to 4095 before the next. For
        // 65456 that is 15 full values and a last one of 4031.
        auto m = new_record();
        for (int i = 0; i < 16 && total_value > 0; i++) {
            size_t n = total_value < 4095 ? total_value : 4095;
            char key[8];
            snprintf(key, sizeof key, "k%02d", i);
            kv_set(*m, key, std::string(n, 'x').c_str());
            total_value -= n;
        }
        return m;
    };
    // 16 pairs: 16 * 4 ("kNN=") + 15 separators = 79 bytes of frame text.
    auto exact = build(65535 - 79);
    EXPECT_EQ(payload(*exact).size(), 65535u);
    // Full values come to 65520 + 79 = 65599 bytes, so the last 64 are cut, all of them from the
    // final value.
    auto longer = build(16 * 4095);
    std::string text = payload(*longer);
    EXPECT_EQ(text.size(), 65535u);
    EXPECT_EQ(text.back(), 'x');
}

TEST(packet, incompressible_payload_does_not_encode) {
    std::mt19937 rng(1);
    auto m = new_record();
    for (int i = 0; i < 16; i++) {
        std::string v(4095, 'a');
        // Bytes 1 to 255 at random leave nothing to compress, and without a zero the C string
        // keeps its full length.
        for (auto& ch : v) ch = static_cast<char>(1 + rng() % 255);
        kv_set(*m, "r", v.c_str());
    }
    std::vector<uint8_t> frame(PACKET_MAX);
    EXPECT_EQ(packet_encode("PLG", *m, std::span<uint8_t, PACKET_MAX>(frame.data(), PACKET_MAX)),
              0u);
}

TEST(packet, decode_splitting_rules) {
    // The first case covers most rules: empty parts and parts without '=' are skipped, an empty
    // key is kept, and the first '=' splits, so d gets "e=f". Leading spaces go from keys and
    // values, while trailing spaces and tabs stay. A zero byte ends the text.
    struct decode_case {
        std::string text;
        kv_list want;
    } cases[] = {
        {"a=1;;b = 2 ;c;=x;d=e=f",
         {{"ID", "CMD"}, {"a", "1"}, {"b ", "2 "}, {"", "x"}, {"d", "e=f"}}},
        {"a=1;junk", {{"ID", "CMD"}, {"a", "1"}}},
        {"", {{"ID", "CMD"}}},
        {"  k=\tv", {{"ID", "CMD"}, {"k", "\tv"}}},
        {std::string("a=1\0b=2", 7), {{"ID", "CMD"}, {"a", "1"}}},
        {"x=1;", {{"ID", "CMD"}, {"x", "1"}}},
    };
    for (const auto& c : cases) {
        bool ok = false;
        EXPECT_EQ(decode(fake_encode_text("CMD", c.text), &ok), c.want) << c.text;
        EXPECT_TRUE(ok);
    }
}

TEST(packet, decode_keeps_63_payload_pairs_and_cuts_fields) {
    std::string text;
    for (int i = 0; i < 70; i++) text += (i ? ";k" : "k") + std::to_string(i) + "=v";
    bool ok = false;
    kv_list got = decode(fake_encode_text("ACK", text), &ok);
    ASSERT_TRUE(ok);
    // The "ID" pair takes one of the 64 places, leaving k0 to k62; k63 to k69 are dropped.
    ASSERT_EQ(got.size(), 64u);
    EXPECT_EQ(got[63].first, "k62");

    got =
        decode(fake_encode_text("ACK", std::string(200, 'k') + "=" + std::string(5000, 'v')), &ok);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[1].first.size(), 127u);
    EXPECT_EQ(got[1].second.size(), 4095u);
}

TEST(packet, rejects_bad_datagrams) {
    std::string good = fake_encode_text("ACK", "a=1");
    std::string not_colon = good;
    // The byte after the type is not checked, so this frame still decodes to "ID" and a.
    not_colon[4] = 'x';
    bool ok = false;
    EXPECT_EQ(decode(not_colon, &ok).size(), 2u);
    EXPECT_TRUE(ok);

    std::string big = fake_encode_text("ACK", std::string(65536, 'a'));
    // 2 + 65533 = 65535 bytes, the largest payload accepted; big is one byte longer and must be
    // refused.
    std::string exact = fake_encode_text("ACK", "k=" + std::string(65533, 'a'));
    std::string wrong_marker = good;
    wrong_marker[0] = '?';
    std::mt19937 rng(3);
    std::string random(300, '\0');
    for (auto& ch : random) ch = static_cast<char>(rng());
    // With the right marker in front, the refusal has to come from the payload and not from the
    // first byte.
    random[0] = '!';
    const std::string bad[] = {
        "", "!ACK", "!ACK:", good.substr(0, good.size() - 2), wrong_marker, random, big,
    };
    for (const auto& d : bad) {
        decode(d, &ok);
        EXPECT_FALSE(ok) << d.size();
    }
    EXPECT_EQ(decode(exact, &ok).size(), 2u);
    EXPECT_TRUE(ok);
}
