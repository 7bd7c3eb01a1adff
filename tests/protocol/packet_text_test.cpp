/*
 * Checks the lines written for received datagrams, as plain text or as JSON, and the reasons given
 * for those that cannot be decoded. Packets are encoded and decoded again first, so the formatter
 * sees a record as it would after reception. Source, port, size and time come from a fixed
 * datagram_info, which makes the whole line predictable once the fixture has set the zone to UTC.
 */
#include "protocol/packet_text.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <memory>
#include <string>

#include "protocol/packet.h"
#include "support/fake_server.h"
#include "support/records.h"

namespace {

// Lines carry local time: the tests pin the zone and put it back after.
class packet_text : public testing::Test {
  protected:
    // The old value is copied into a string because setenv may invalidate the pointer from getenv.
    // tzset makes the C library take up the new zone.
    void SetUp() override {
        const char* tz = getenv("TZ");
        had_tz_ = tz != nullptr;
        if (had_tz_) old_tz_ = tz;
        setenv("TZ", "UTC", 1);
        tzset();
    }
    // An unset TZ is not the same as an empty one, so it is removed again where there was none.
    void TearDown() override {
        if (had_tz_)
            setenv("TZ", old_tz_.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }

    // A record as packet_decode fills it.
    std::unique_ptr<kv_msg> decoded(const std::string& type, const kv_list& pairs) {
        bool ok = false;
        auto m = decode_frame(fake_encode(type, pairs), &ok);
        EXPECT_TRUE(ok);
        return m;
    }

    // 1706702400 s is 2024-01-31 12:00:00 UTC and 125000000 ns gives the .125. The size of 99 is a
    // fixed figure, not the length of the encoded frame.
    datagram_info info(const std::string& source) {
        return {{1706702400, 125000000}, source, 41234, 99};
    }

  private:
    bool had_tz_ = false;
    std::string old_tz_;
};

}  // namespace

TEST_F(packet_text, a_packet_is_one_line_in_either_form) {
    // The value starting with '@' holds JSON: both forms print it without the '@', without spaces
    // and unquoted. In the text form a value with a space gets quotes, and an IPv6 source gets
    // brackets to set it apart from the port. The "ID" pair shows up as the type, not among the
    // pairs.
    auto m = decoded("HTB", {{"acks", "3"}, {"t", "@{\"a\": [1, 2]}"}, {"name", "web 1"}});
    struct form_case {
        bool json;
        std::string source;
        std::string line;
    } cases[] = {
        {false, "127.0.0.1",
         "2024-01-31 12:00:00.125 127.0.0.1:41234 HTB \"web 1\" acks=3 t={\"a\":[1,2]} "
         "name=\"web 1\"\n"},
        {false, "::1",
         "2024-01-31 12:00:00.125 [::1]:41234 HTB \"web 1\" acks=3 t={\"a\":[1,2]} "
         "name=\"web 1\"\n"},
        {true, "::1",
         "{\"time\":\"2024-01-31T12:00:00.125+00:00\",\"source\":\"::1\",\"port\":41234,"
         "\"size\":99,\"type\":\"HTB\",\"pairs\":{\"acks\":\"3\",\"t\":{\"a\":[1,2]},"
         "\"name\":\"web 1\"}}\n"},
    };
    for (const auto& c : cases) {
        std::string line;
        format_packet(line, info(c.source), *m, c.json);
        EXPECT_EQ(line, c.line);
    }
}

// The dash holds the name's place, so the fields before the pairs stay in the same positions.
TEST_F(packet_text, a_packet_without_a_name_shows_a_dash) {
    auto m = decoded("PLG", {{"plugin", "x"}});
    std::string line;
    format_packet(line, info("10.0.0.1"), *m, false);
    EXPECT_EQ(line, "2024-01-31 12:00:00.125 10.0.0.1:41234 PLG - plugin=x\n");
}

TEST_F(packet_text, undecodable_datagrams_say_why) {
    // The last two cases have the same bytes: a truncated datagram is reported as too large, even
    // though its payload would not inflate either.
    struct reason_case {
        std::string bytes;
        bool truncated;
        std::string reason;
    } cases[] = {
        {"!HT", false, "too short"},
        {"xHTB:abc", false, "no '!' in front"},
        {"!HTB:", false, "no payload"},
        {"!HTB:junk", false, "payload does not inflate"},
        {"!HTB:junk", true, "larger than a packet"},
    };
    for (const auto& c : cases) {
        const char* reason = undecodable_reason(
            {reinterpret_cast<const unsigned char*>(c.bytes.data()), c.bytes.size()}, c.truncated);
        EXPECT_EQ(std::string(reason), c.reason) << c.bytes;
    }
    std::string line;
    format_undecodable(line, info("10.0.0.1"), "too short", false);
    EXPECT_EQ(
        line,
        "2024-01-31 12:00:00.125 10.0.0.1:41234 undecodable datagram of 99 bytes: too short\n");
    // Emptied so that the comparison below sees the JSON line alone.
    line.clear();
    // The JSON form keeps the type key with null and adds the reason under error, in place of the
    // pairs.
    format_undecodable(line, info("10.0.0.1"), "too short", true);
    EXPECT_EQ(line,
              "{\"time\":\"2024-01-31T12:00:00.125+00:00\",\"source\":\"10.0.0.1\",\"port\":41234,"
              "\"size\":99,\"type\":null,\"error\":\"undecodable datagram: too short\"}\n");
}
