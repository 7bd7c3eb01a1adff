#include "protocol/numbers.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

TEST(numbers, whole_text_integers) {
    struct int_case {
        std::string text;
        number_error signed_error;
        int64_t signed_value;
        number_error unsigned_error;
        uint64_t unsigned_value;
    } cases[] = {
        {"0", NUMBER_OK, 0, NUMBER_OK, 0},
        {"42", NUMBER_OK, 42, NUMBER_OK, 42},
        {"007", NUMBER_OK, 7, NUMBER_OK, 7},
        {"-5", NUMBER_OK, -5, NUMBER_NOT_A_NUMBER, 0},  // strtoull would wrap it
        {"9223372036854775807", NUMBER_OK, INT64_MAX, NUMBER_OK, 9223372036854775807u},
        {"-9223372036854775808", NUMBER_OK, INT64_MIN, NUMBER_NOT_A_NUMBER, 0},
        {"9223372036854775808", NUMBER_OUT_OF_RANGE, 0, NUMBER_OK, 9223372036854775808u},
        {"18446744073709551615", NUMBER_OUT_OF_RANGE, 0, NUMBER_OK, UINT64_MAX},
        {"18446744073709551616", NUMBER_OUT_OF_RANGE, 0, NUMBER_OUT_OF_RANGE, 0},
        {"", NUMBER_EMPTY, 0, NUMBER_EMPTY, 0},
        {" 5", NUMBER_NOT_A_NUMBER, 0, NUMBER_NOT_A_NUMBER, 0},
        {"+5", NUMBER_NOT_A_NUMBER, 0, NUMBER_NOT_A_NUMBER, 0},
        {"-", NUMBER_NOT_A_NUMBER, 0, NUMBER_NOT_A_NUMBER, 0},
        {"0x10", NUMBER_TRAILING, 0, NUMBER_TRAILING, 0},
        {"5 ", NUMBER_TRAILING, 0, NUMBER_TRAILING, 0},
        {"12abc", NUMBER_TRAILING, 0, NUMBER_TRAILING, 0},
        {"1.5", NUMBER_TRAILING, 0, NUMBER_TRAILING, 0},
        {std::string("5\0"
                     "9",
                     3),
         NUMBER_TRAILING, 0, NUMBER_TRAILING, 0},
    };
    for (const auto& c : cases) {
        int64_t s = 99;
        uint64_t u = 99;
        EXPECT_EQ(number_int64(c.text, &s), c.signed_error) << testing::PrintToString(c.text);
        EXPECT_EQ(s, c.signed_error == NUMBER_OK ? c.signed_value : 99)
            << testing::PrintToString(c.text);
        EXPECT_EQ(number_uint64(c.text, &u), c.unsigned_error) << testing::PrintToString(c.text);
        EXPECT_EQ(u, c.unsigned_error == NUMBER_OK ? c.unsigned_value : 99u)
            << testing::PrintToString(c.text);
    }
}

TEST(numbers, whole_text_doubles) {
    struct double_case {
        const char* text;
        number_error error;
        double value;
    } cases[] = {
        {"0", NUMBER_OK, 0},
        {"1.5", NUMBER_OK, 1.5},
        {"-0.25", NUMBER_OK, -0.25},
        {".5", NUMBER_OK, 0.5},
        {"-.5", NUMBER_OK, -0.5},
        {"2e3", NUMBER_OK, 2000},
        {"1E-2", NUMBER_OK, 0.01},
        {"1e999", NUMBER_OUT_OF_RANGE, 0},
        {"-1e999", NUMBER_OUT_OF_RANGE, 0},
        {"inf", NUMBER_NOT_A_NUMBER, 0},
        {"-inf", NUMBER_NOT_A_NUMBER, 0},
        {"nan", NUMBER_NOT_A_NUMBER, 0},
        {"infinity", NUMBER_NOT_A_NUMBER, 0},
        {"+1", NUMBER_NOT_A_NUMBER, 0},
        {"", NUMBER_EMPTY, 0},
        {" 1", NUMBER_NOT_A_NUMBER, 0},
        {"1,5", NUMBER_TRAILING, 0},  // whatever the locale says
        {"0x1p3", NUMBER_TRAILING, 0},
        {"1.5s", NUMBER_TRAILING, 0},
        {"1e", NUMBER_TRAILING, 0},
    };
    for (const auto& c : cases) {
        double v = 99;
        EXPECT_EQ(number_double(c.text, &v), c.error) << c.text;
        EXPECT_EQ(v, c.error == NUMBER_OK ? c.value : 99) << c.text;
    }
}

// A /proc-style line read field by field: blanks skipped, the cursor moved
// past each number, and left where a field is not one.
TEST(numbers, take_reads_fields_in_turn) {
    std::string_view line = "cpu  4705 \t356 -7 18446744073709551616 45% rest";
    ASSERT_EQ(line.substr(0, 3), "cpu");
    std::string_view rest = line.substr(3);
    uint64_t u = 0;
    int64_t s = 0;
    ASSERT_EQ(number_take_uint64(&rest, &u), NUMBER_OK);
    EXPECT_EQ(u, 4705u);
    ASSERT_EQ(number_take_uint64(&rest, &u), NUMBER_OK);
    EXPECT_EQ(u, 356u);
    EXPECT_EQ(number_take_uint64(&rest, &u), NUMBER_NOT_A_NUMBER);
    EXPECT_EQ(u, 356u);
    ASSERT_EQ(number_take_int64(&rest, &s), NUMBER_OK);
    EXPECT_EQ(s, -7);
    std::string_view before = rest;
    EXPECT_EQ(number_take_uint64(&rest, &u), NUMBER_OUT_OF_RANGE);
    EXPECT_EQ(rest, before);
    rest = rest.substr(rest.find("45"));
    ASSERT_EQ(number_take_int64(&rest, &s), NUMBER_OK);
    EXPECT_EQ(s, 45);
    EXPECT_EQ(rest, "% rest");
    rest.remove_prefix(1);
    EXPECT_EQ(number_take_int64(&rest, &s), NUMBER_NOT_A_NUMBER);
    EXPECT_EQ(rest, " rest");

    std::string_view blanks = " \t ";
    EXPECT_EQ(number_take_int64(&blanks, &s), NUMBER_EMPTY);
    std::string_view none;
    EXPECT_EQ(number_take_uint64(&none, &u), NUMBER_EMPTY);

    std::string_view rtt = " 0.045/0.061/0.077 ms";
    double d = 0;
    ASSERT_EQ(number_take_double(&rtt, &d), NUMBER_OK);
    EXPECT_EQ(d, 0.045);
    EXPECT_EQ(rtt, "/0.061/0.077 ms");
    std::string_view word = " nan";
    EXPECT_EQ(number_take_double(&word, &d), NUMBER_NOT_A_NUMBER);
    EXPECT_EQ(word, " nan");
}

TEST(numbers, every_error_has_a_phrase) {
    for (number_error e : {NUMBER_EMPTY, NUMBER_NOT_A_NUMBER, NUMBER_OUT_OF_RANGE, NUMBER_TRAILING})
        EXPECT_STRNE(number_error_text(e), number_error_text(NUMBER_OK));
    EXPECT_STREQ(number_error_text(NUMBER_OUT_OF_RANGE), "is out of range");
}
