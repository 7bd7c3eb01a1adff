#include "protocol/report_builder.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "platform/log.h"
#include "support/logged.h"
#include "support/records.h"

namespace {

std::unique_ptr<kv_msg> fresh() {
    auto m = new_record();
    m->count = 7;  // the builder empties it
    return m;
}

constexpr report_unit_name k_names[report_builder::k_kinds] = {{"check", "checks"},
                                                               {"value", "values"}};

std::string warn_text(const report_builder& b, bool* warned) {
    return logged(LOG_LVL_WARN, [&] { b.warn_full("nagios_runner", k_names, warned); });
}

}  // namespace

TEST(report_builder, keeps_room_for_the_trailer_and_the_tail) {
    auto m = fresh();
    report_builder b(*m, 1);
    EXPECT_EQ(m->count, 0);
    // 63 pairs a receiver keeps, less name, id, time and the tail.
    EXPECT_EQ(b.room(), 59);
    EXPECT_TRUE(b.fits(1));
    // The first pair left 58 of the 59, so 19 units of three take 57 and leave one.
    for (int i = 0; i < 19; i++) EXPECT_TRUE(b.fits(3)) << i;
    EXPECT_EQ(b.room(), 1);
    EXPECT_FALSE(b.full());
    // A unit that does not fit closes the report, even for a smaller one.
    EXPECT_FALSE(b.fits(2, 1));
    EXPECT_FALSE(b.fits(1, 0));
    EXPECT_FALSE(b.fits(1, 0));
    EXPECT_TRUE(b.full());
    // A refused call counts as one unit of its kind whatever its size, so kind 0 has two and kind
    // 1 has one.
    EXPECT_EQ(b.left_out(0), 2);
    EXPECT_EQ(b.left_out(1), 1);
    // From 60 pairs, 1 and 1 are taken off and 58 remain: 19 units of 3 or 14 of 4. A 70 exceeds
    // them all and gives 0, not a negative count.
    EXPECT_EQ(report_builder::units_that_fit(1, 3, 1), 19);
    EXPECT_EQ(report_builder::units_that_fit(1, 4, 1), 14);
    EXPECT_EQ(report_builder::units_that_fit(70, 1, 0), 0);
}

TEST(report_builder, warns_once_with_what_was_left_out) {
    struct warn_case {
        int value_units, check_units;  // refused, in this order
        std::string want;
    } cases[] = {
        {0, 4, "WARN: nagios_runner: 4 checks left out, the report is full\n"},
        {0, 1, "WARN: nagios_runner: 1 check left out, the report is full\n"},
        {12, 0, "WARN: nagios_runner: 12 values left out, the report is full\n"},
        {3, 2, "WARN: nagios_runner: 2 checks and 3 values left out, the report is full\n"},
        {0, 0, ""},
    };
    for (const auto& c : cases) {
        auto m = fresh();
        report_builder b(*m);
        while (b.room() > 0) b.fits(1);
        // The record is full but has refused nothing yet, so only the calls below are counted.
        // Values are refused first, while the warning names checks first, in the order of k_names.
        for (int i = 0; i < c.value_units; i++) b.fits(1, 1);
        for (int i = 0; i < c.check_units; i++) b.fits(3, 0);
        bool warned = false;
        std::string err = warn_text(b, &warned);
        if (c.want.empty()) {
            EXPECT_EQ(err, "");
            continue;
        }
        // Only the end of the logged text is compared. If it were shorter than the wanted text,
        // the start position would wrap around and substr would throw.
        ASSERT_GE(err.size(), c.want.size());
        EXPECT_EQ(err.substr(err.size() - c.want.size()), c.want);
        EXPECT_TRUE(warned);
        EXPECT_EQ(warn_text(b, &warned), "") << "a second report logs nothing";
    }
}

TEST(kv_text, outside_text_adds_no_pair) {
    auto m = fresh();
    m->count = 0;
    kv_set_text(*m, "c_output", "OK; name=spoofed;;");
    EXPECT_STREQ(m->pairs[0].value, "OK, name=spoofed,,");
    char key[] = "a;b=c d";
    kv_key_clean(key);
    EXPECT_STREQ(key, "a_b_c d");
    // A full record ignores the pair and touches nothing else.
    m->count = 0;
    for (int i = 0; i < KV_MAX_PAIRS - 1; i++) kv_set(*m, "n", "1");
    kv_set(*m, "last", "x;y");
    kv_set_text(*m, "k", "v;w");
    EXPECT_EQ(m->count, KV_MAX_PAIRS);
    EXPECT_STREQ(m->pairs[63].value, "x;y");
}

TEST(kv_text, wire_pairs_of_a_value) {
    struct wire_case {
        const char* value;
        // The first piece counts even without '=', and later ones only with it: "x;;y=;" has x and
        // y=, so 2.
        int pairs;
        int max;          // for the cut
        const char* cut;  // the start that makes at most max pairs
    } cases[] = {
        {"plain", 1, 1, "plain"},
        {"a;b", 1, 1, "a;b"},  // a piece without '=' is dropped by a
                               // receiver
        {"a;b=1;c=2", 3, 2, "a;b=1"},
        {"a;b=1;c=2", 3, 1, "a"},
        {"=;=;=", 3, 3, "=;=;="},
        {"x;;y=;", 2, 1, "x;"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(kv_wire_pairs(c.value), c.pairs) << c.value;
        EXPECT_EQ(std::string(c.value, kv_wire_cut(c.value, c.max)), c.cut) << c.value;
    }
}
