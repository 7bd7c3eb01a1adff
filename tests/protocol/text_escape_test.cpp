#include "protocol/text_escape.h"

#include <gtest/gtest.h>

#include <string>

TEST(text_escape, utf8_sequences_are_well_formed_or_refused) {
    struct utf8_case {
        std::string bytes;
        size_t len;
        // Compared only when len is not 0; a refused sequence promises nothing about it.
        uint32_t cp;
    } cases[] = {
        {"a", 1, 'a'},
        {"\xc3\xa9", 2, 0xe9},
        {"\xe2\x82\xac", 3, 0x20ac},
        {"\xf0\x9f\x98\x80", 4, 0x1f600},
        {"\xf4\x8f\xbf\xbf", 4, 0x10ffff},
        {"", 0, 0},
        {"\x80", 0, 0},              // a continuation byte alone
        {"\xc0\xaf", 0, 0},          // overlong '/'
        {"\xe0\x80\xaf", 0, 0},      // overlong, three bytes
        {"\xed\xa0\x80", 0, 0},      // a surrogate
        {"\xf4\x90\x80\x80", 0, 0},  // above U+10FFFF
        {"\xc3", 0, 0},              // cut short
        {"\xe2\x82", 0, 0},          // cut short
        {"\xc3(", 0, 0},             // bad continuation
        {"\xff", 0, 0},
    };
    for (const auto& c : cases) {
        uint32_t cp = 0;
        EXPECT_EQ(utf8_sequence(c.bytes, &cp), c.len) << testing::PrintToString(c.bytes);
        if (c.len > 0) {
            EXPECT_EQ(cp, c.cp) << testing::PrintToString(c.bytes);
        }
    }
}

// The encoder gives back exactly the well-formed sequences the reader takes.
TEST(text_escape, utf8_append_encodes_each_length) {
    // The values sit on both sides of each change of length: 0x7f and 0x80, 0x7ff and 0x800,
    // 0xffff and 0x10000.
    for (uint32_t cp :
         {0x0u, 0x7fu, 0x80u, 0x7ffu, 0x800u, 0xfffdu, 0xffffu, 0x10000u, 0x10ffffu}) {
        std::string out;
        utf8_append(out, cp);
        uint32_t back = 0;
        // A length equal to the whole output also proves that nothing was written after the
        // sequence.
        EXPECT_EQ(utf8_sequence(out, &back), out.size()) << cp;
        EXPECT_EQ(back, cp);
    }
}

TEST(text_escape, json_strings_are_always_valid_json) {
    // Each byte that starts no valid sequence becomes its own U+FFFD (ef bf bd), so the three
    // bytes of a surrogate give three. The "\xff" literal is split from the "a" after it because a
    // hex escape would take the "a" as another digit.
    struct string_case {
        std::string text;
        std::string json;
    } cases[] = {
        {"", "\"\""},
        {"plain", "\"plain\""},
        {"q\"b\\", "\"q\\\"b\\\\\""},
        {"a\nb\r\tc", "\"a\\nb\\r\\tc\""},
        {std::string("\x01\x1f\x7f", 3), "\"\\u0001\\u001f\\u007f\""},
        {"\xc3\xa9", "\"\xc3\xa9\""},
        {"\xff"
         "a\xc3",
         "\"\xef\xbf\xbd"
         "a\xef\xbf\xbd\""},
        {"\xed\xa0\x80", "\"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\""},
    };
    for (const auto& c : cases) {
        std::string out = "x";
        json_append_string(out, c.text);
        EXPECT_EQ(out, "x" + c.json) << testing::PrintToString(c.text);
    }
}

TEST(text_escape, human_text_is_bare_only_when_safe) {
    struct human_case {
        std::string text;
        std::string out;
        // False only for control characters and bytes that are not UTF-8. Blanks, quotes and empty
        // text need quoting but are still printable.
        bool printable;
    } cases[] = {
        {"web1", "web1", true},
        {"\xc3\xa9t\xc3\xa9", "\xc3\xa9t\xc3\xa9", true},
        {"", "\"\"", true},
        {"two words", "\"two words\"", true},
        {"say \"hi\" \\", "\"say \\\"hi\\\" \\\\\"", true},
        {"a\nb\r\tc", "\"a\\nb\\r\\tc\"", false},
        {"\x1b[2J\x7f", "\"\\x1b[2J\\x7f\"", false},
        {"\xc2\x9b", "\"\\xc2\\x9b\"", false},  // a C1 control character
        {"\xff ok", "\"\\xff ok\"", false},
    };
    for (const auto& c : cases) {
        std::string out;
        human_append_text(out, c.text);
        EXPECT_EQ(out, c.out) << testing::PrintToString(c.text);
        EXPECT_EQ(human_printable(c.text), c.printable) << testing::PrintToString(c.text);
        // Whatever the input, no raw control byte may reach the output: 0x1b has to appear as the
        // four characters \x1b.
        for (unsigned char ch : out) EXPECT_FALSE(ch < 0x20 || ch == 0x7f);
    }
}
