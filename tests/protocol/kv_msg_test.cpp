#include "protocol/kv_msg.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "support/records.h"

TEST(kv_msg, cuts_keys_and_values_to_their_fields) {
    auto m = new_record();
    // Each field keeps one byte for the terminator: 200 key characters become 127 and 5000 value
    // characters become 4095.
    kv_set(*m, std::string(200, 'k').c_str(), std::string(5000, 'v').c_str());
    kv_set(*m, "", "");
    ASSERT_EQ(m->count, 2);
    EXPECT_EQ(std::string(m->pairs[0].key), std::string(127, 'k'));
    EXPECT_EQ(std::string(m->pairs[0].value), std::string(4095, 'v'));
    EXPECT_STREQ(m->pairs[1].key, "");
    EXPECT_STREQ(m->pairs[1].value, "");
}

TEST(kv_msg, keeps_duplicates_in_order_and_ignores_the_65th_pair) {
    auto m = new_record();
    kv_set(*m, "a", "1");
    kv_set(*m, "a", "2");
    // Lookup returns the first match, though both pairs are stored.
    EXPECT_STREQ(kv_find(*m, "a"), "1");
    // Two pairs exist already, so i = 2 to 63 fills the record to 64 and 64 to 69 are dropped
    // without an error.
    for (int i = 2; i < 70; i++) kv_set_int(*m, "n", i);
    EXPECT_EQ(m->count, 64);
    EXPECT_STREQ(m->pairs[1].value, "2");
    EXPECT_STREQ(m->pairs[63].value, "63");
    // Setting count to 0 empties the record: the old bytes may remain, but lookup must not go past
    // count.
    m->count = 0;
    kv_set(*m, "b", "x");
    EXPECT_EQ(m->count, 1);
    EXPECT_EQ(kv_find(*m, "a"), nullptr);
}

TEST(kv_msg, number_formats) {
    // Five decimals for ordinary values, with the sign kept even when -1e-7 rounds to zero. Both
    // infinities give "inf", and 1e30 is written without decimals.
    struct dbl_case {
        double in;
        const char* out;
    } dbl_cases[] = {
        {0.0, "0.00000"},
        {100.0, "100.00000"},
        {0.1, "0.10000"},
        {-2.5, "-2.50000"},
        {12.3, "12.30000"},
        {1e-7, "0.00000"},
        {-1e-7, "-0.00000"},
        {1.000005, "1.00001"},
        {1.234565, "1.23456"},
        {std::numeric_limits<double>::infinity(), "inf"},
        {-std::numeric_limits<double>::infinity(), "inf"},
        {std::nan(""), "nan"},
        {-std::nan(""), "-nan"},
        {1e30, "1000000000000000019884624838656"},
    };
    for (const auto& c : dbl_cases) {
        auto m = new_record();
        kv_set_dbl(*m, "x", c.in);
        EXPECT_STREQ(m->pairs[0].value, c.out) << c.in;
    }
    struct int_case {
        long long in;
        // The smallest long long has no positive counterpart, so negating it before formatting
        // would overflow.
        const char* out;
    } int_cases[] = {{0, "0"},
                     {-1, "-1"},
                     {42, "42"},
                     {std::numeric_limits<long long>::min(), "-9223372036854775808"}};
    for (const auto& c : int_cases) {
        auto m = new_record();
        kv_set_int(*m, "x", c.in);
        EXPECT_STREQ(m->pairs[0].value, c.out);
    }
}

TEST(kv_msg, holds_64_pairs_of_the_largest_size_and_reuses_room_when_cut_back) {
    auto m = new_record();
    std::string key(127, 'k'), value(4095, 'v');
    for (int i = 0; i < KV_MAX_PAIRS; i++) {
        key[0] = value[0] = static_cast<char>('A' + i % 26);
        kv_set(*m, key, value);
    }
    ASSERT_EQ(m->count, KV_MAX_PAIRS);
    for (int i = 0; i < KV_MAX_PAIRS; i++) {
        key[0] = value[0] = static_cast<char>('A' + i % 26);
        EXPECT_EQ(m->pairs[i].key, key) << i;
        EXPECT_EQ(m->pairs[i].value, value) << i;
    }
    // An owner that cuts a record back (a report that drops its last pairs)
    // appends behind what it kept, and what it kept stays whole.
    m->count = 2;
    kv_set(*m, "after", "cut");
    ASSERT_EQ(m->count, 3);
    EXPECT_EQ(std::string(m->pairs[1].value), std::string(4095, 'v').replace(0, 1, "B"));
    EXPECT_STREQ(m->pairs[2].key, "after");
    EXPECT_STREQ(m->pairs[2].value, "cut");
    // A zero byte ends a text, as it ends a packet's payload.
    kv_set(*m, std::string_view("a\0b", 3), std::string_view("c\0d", 3));
    EXPECT_STREQ(m->pairs[3].key, "a");
    EXPECT_STREQ(m->pairs[3].value, "c");
}
