/*
 * Feeds JSON texts to the parser and compares what comes back with expected text. The local parse
 * wrapper takes ownership of the tree and copies the unread remainder, and dump turns the tree
 * into one string, so a case needs just two string comparisons. The table covers the reader's
 * leniency, numbers, strings, list growth and the depth limit. Separate tests cover lookup by
 * name, conversion to integers, the string reader called directly, and very deep input.
 */
#include "config/json.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace {

// The room a list of count entries must have after growing 4, 8, 16, ...
int32_t expected_room(int32_t count) {
    // An empty list is expected to have no room at all, not the first step of 4.
    if (count == 0) return 0;
    // For 5 entries the room goes 4, 8 and stops at 8; for 17 it ends at 32.
    int32_t room = 4;
    while (room < count) room *= 2;
    return room;
}

// Reads up to the terminating NUL. Five characters are escaped; other bytes, such as \x01 or UTF-8
// sequences, pass through unchanged, so expected strings must hold them raw.
std::string dump_text(const char* s) {
    std::string out = "\"";
    for (; *s; s++) {
        switch (*s) {
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            default:
                out += *s;
        }
    }
    return out + "\"";
}

// A compact, unambiguous picture of a tree: doubles carry a 'd' so that 16 and
// 16.0 differ; the list room is checked on the way.
std::string dump(const jval* v) {
    // "none" means that there is no value, which must stay distinct from a parsed null.
    if (!v) return "none";
    char buf[64];
    switch (v->type) {
        case J_NULL:
            return "null";
        case J_BOOL:
            return v->boolean ? "true" : "false";
        case J_INT:
            snprintf(buf, sizeof buf, "%lld", static_cast<long long>(v->integer));
            return buf;
        case J_DOUBLE:
            // 17 significant digits tell any two different doubles apart, and the sign of zero
            // survives: -0.0 gives "d-0".
            snprintf(buf, sizeof buf, "d%.17g", v->number);
            return buf;
        case J_STRING:
            return dump_text(v->text);
        case J_ARRAY:
        case J_OBJECT: {
            // This has to be EXPECT: the ASSERT form returns without a value and does not compile
            // in a function that returns a string. After a mismatch the dump goes on.
            EXPECT_EQ(v->capacity, expected_room(v->count));
            bool obj = v->type == J_OBJECT;
            std::string out = obj ? "{" : "[";
            for (int32_t i = 0; i < v->count; i++) {
                if (i > 0) out += ",";
                if (obj) out += dump_text(v->keys[i]) + ":";
                // keys and values run in parallel, so the same index gives a member's name and its
                // value. The recursion goes as deep as the tree does.
                out += dump(obj ? v->values[i] : v->items[i]);
            }
            return out + (obj ? "}" : "]");
        }
    }
    return "bad type";
}

struct parsed {
    jval_ptr tree;
    std::string rest;  // the text after the returned position
};

// The returned position points into text, which may be a temporary of the caller. Storing it as a
// std::string copies the remainder before that temporary is gone.
parsed parse(const std::string& text) {
    // A non-null start value proves that the parser writes the result even when it finds no value;
    // were it left alone, the "none" cases would follow a bad pointer.
    jval* raw = reinterpret_cast<jval*>(1);
    const char* end = jparse_value(text.c_str(), &raw);
    return {jval_ptr(raw), end};
}

std::string nested(int levels) {
    return std::string(levels, '[') + std::string(levels, ']');
}

struct tree_case {
    // Becomes part of the test's name, so it must be unique and hold only letters, digits and
    // underscores.
    const char* name;
    std::string input;
    std::string tree;
    std::string rest;
};

// Must stay above the table: both are initialized at run time, in the order in which they are
// defined.
const std::string a4095(4095, 'a');

// The last column shows where reading stopped. For {"a":tru,"b":2} the 't' is skipped as no value,
// and the 'r' that follows cannot start a name, so the object ends there with "ru" and everything
// after it unread.
const tree_case k_tree_cases[] = {
    {"empty", "", "none", ""},
    {"only_space", " \n\t\r ", "none", ""},
    {"duplicate_names_kept", R"({"a":1,"a":2})", R"({"a":1,"a":2})", ""},
    {"no_colons_no_commas", R"({"a" 1 "b" "x" "c" [1 2] "d" {}})",
     R"({"a":1,"b":"x","c":[1,2],"d":{}})", ""},
    {"trailing_comma_object", R"({"a":1,})", R"({"a":1})", ""},
    {"trailing_comma_spaced", "{\"a\":1 ,\n }", R"({"a":1})", ""},
    {"trailing_comma_array", "[1,2 , ]", "[1,2]", ""},
    {"entry_after_container", R"([{"a":1,},2,[3,] 4])", R"([{"a":1},2,[3],4])", ""},
    {"incomplete_word_ends_object", R"({"a":tru,"b":2})", "{}", R"(ru,"b":2})"},
    {"unrecognised_in_array", "[1 x 2]", "[1,2]", ""},
    {"lone_minus", "[-]", "[]", ""},
    {"int", "12", "12", ""},
    {"negative_int", "-7 ", "-7", " "},
    {"fraction", "12.5", "d12.5", ""},
    {"exponent", "1e3", "d1000", ""},
    {"negative_zero", "-0.0", "d-0", ""},
    {"hex_is_double", "0x10", "d16", ""},
    {"int_above_range", "99999999999999999999", "9223372036854775807", ""},
    {"int_below_range", "-99999999999999999999", "-9223372036854775808", ""},
    {"plus_unrecognised", "+1", "none", "1"},
    {"point_unrecognised", ".5", "none", "5"},
    {"plus_and_point_in_array", "[+1,.5]", "[1,5]", ""},
    {"true_prefix", "truex", "true", "x"},
    {"null_prefix", "nullify", "null", "ify"},
    {"false", "[false,true,null]", "[false,true,null]", ""},
    {"escapes", R"("a\tb\nc\rd\"e\bf\/g\\h\u0041")", "\"a\\tb\\nc\\rd\\\"ebf/g\\\\hu0041\"", ""},
    {"control_and_high_bytes_kept", "\"\x01\xc3\xa9\"", "\"\x01\xc3\xa9\"", ""},
    {"string_4095", "\"" + a4095 + "\"", "\"" + a4095 + "\"", ""},
    {"string_4095_then_more", "\"" + a4095 + "12\"", "\"" + a4095 + "\"", "12\""},
    // The reader resumes inside the long string: 7 becomes an element, and the
    // quote that closed the string opens a new one.
    {"long_string_resumes_in_array", "[\"" + a4095 + "7\"]", "[\"" + a4095 + "\",7,\"]\"]", ""},
    {"question_mark_ends_both", R"({"x":{"a":1 ? "b":2},"c":3})", R"({"x":{"a":1}})",
     R"(? "b":2},"c":3})"},
    {"byte_order_mark", "\xEF\xBB\xBF{\"a\":1}", "none", "\xBB\xBF{\"a\":1}"},
    {"unterminated_containers", R"({"a":[1,{"b":2)", R"({"a":[1,{"b":2}]})", ""},
    {"unterminated_string", "\"abc", "\"abc\"", ""},
    {"trailing_backslash", "\"ab\\", "\"ab\"", ""},
    {"name_without_value", R"({"a":)", "{}", ""},
    {"name_at_end", R"({"a")", "{}", ""},
    {"unreadable_member_value", R"({"a":# "b":1})", R"({"b":1})", ""},
    {"object_name_not_string", R"({1:2})", "{}", "1:2}"},
    {"trailing_text_ignored", "[1] [2]", "[1]", " [2]"},
    {"growth_5", "[1,2,3,4,5]", "[1,2,3,4,5]", ""},
    {"growth_17", "[0,1,2,3,4,5,6,7,8,9,0,1,2,3,4,5,6]", "[0,1,2,3,4,5,6,7,8,9,0,1,2,3,4,5,6]", ""},
    {"object_growth_9", R"({"a":1,"b":2,"c":3,"d":4,"e":5,"f":6,"g":7,"h":8,"i":9})",
     R"({"a":1,"b":2,"c":3,"d":4,"e":5,"f":6,"g":7,"h":8,"i":9})", ""},
    {"depth_at_limit", nested(JSON_MAX_DEPTH), nested(JSON_MAX_DEPTH), ""},
    // One level too deep: the innermost '[' is no value, the outer ones close.
    {"depth_over_limit", nested(JSON_MAX_DEPTH + 1), nested(JSON_MAX_DEPTH), "]"},
    {"depth_over_limit_object", std::string(JSON_MAX_DEPTH, '[') + R"({"a":1})" + "2",
     std::string(JSON_MAX_DEPTH, '[') + "\"a\",1,2" + std::string(JSON_MAX_DEPTH, ']'), ""},
};

class json_tree : public testing::TestWithParam<tree_case> {};

TEST_P(json_tree, parses_to) {
    const tree_case& c = GetParam();
    parsed p = parse(c.input);
    EXPECT_EQ(dump(p.tree.get()), c.tree);
    EXPECT_EQ(p.rest, c.rest);
}

INSTANTIATE_TEST_SUITE_P(json, json_tree, testing::ValuesIn(k_tree_cases),
                         [](const testing::TestParamInfo<tree_case>& i) { return i.param.name; });

// The first of two equal names wins, and a name must match in full and in case: "ab" is not found
// as "a", nor "a" as "A".
TEST(json_get, first_match_and_non_objects) {
    parsed p = parse(R"({"a":1,"ab":3,"a":2})");
    ASSERT_NE(jget(p.tree.get(), "a"), nullptr);
    EXPECT_EQ(dump(jget(p.tree.get(), "a")), "1");
    EXPECT_EQ(dump(jget(p.tree.get(), "ab")), "3");
    EXPECT_EQ(jget(p.tree.get(), "A"), nullptr);
    EXPECT_EQ(jget(p.tree.get(), ""), nullptr);
    for (const char* text : {R"(["a"])", R"("a")", "1"}) {
        parsed q = parse(text);
        EXPECT_EQ(jget(q.tree.get(), "a"), nullptr) << text;
    }
    EXPECT_EQ(jget(nullptr, "a"), nullptr);
    jval_free(nullptr);
}

struct int_case {
    const char* text;
    int64_t expected;
};

// 77 is the fallback handed to jint, a value no convertible case yields, so it shows that the
// fallback was used. Fractions are cut toward zero, and doubles out of range stop at the nearest
// limit. 9007199254740993.5 lies above 2^53, where doubles are 2 apart, so it is already
// 9007199254740994 when converted.
TEST(json_int, coercion_and_saturation) {
    const int_case cases[] = {
        {"12", 12},
        {"2.9", 2},
        {"-2.9", -2},
        {"true", 1},
        {"false", 0},
        {"\"5\"", 77},
        {"null", 77},
        {"[1]", 77},
        {"{}", 77},
        {"9223372036854775807", INT64_MAX},
        {"1e300", INT64_MAX},
        {"9.3e18", INT64_MAX},
        {"-1e300", INT64_MIN},
        {"-9223372036854775808.0", INT64_MIN},
        {"-inf", INT64_MIN},
        {"-nan", 77},
        {"9007199254740993.5", 9007199254740994},
    };
    for (const int_case& c : cases) {
        parsed p = parse(c.text);
        EXPECT_EQ(jint(p.tree.get(), 77), c.expected) << c.text;
    }
    EXPECT_EQ(jint(nullptr, 77), 77);
}

// The returned position is just past the closing quote, and the caller owns the copy and releases
// it with free.
TEST(json_string, direct_call_stores_exact_copy) {
    char* out = nullptr;
    const char* text = R"("ab\"c" rest)";
    const char* end = jparse_string(text, &out);
    ASSERT_NE(out, nullptr);
    EXPECT_STREQ(out, "ab\"c");
    EXPECT_STREQ(end, " rest");
    free(out);
}

TEST(json_depth, million_levels_do_not_exhaust_the_stack) {
    for (char open : {'[', '{'}) {
        std::string text(1000000, open);
        // An object level needs a name before its value can open the next level, so a run of bare
        // braces would not nest.
        if (open == '{') {
            text.clear();
            for (int i = 0; i < 1000000; i++) text += "{\"k\":";
        }
        text += "1";
        parsed p = parse(text);
        ASSERT_NE(p.tree, nullptr);
        int depth = 0;
        // Follows the first entry of each container in a loop and counts containers until it meets
        // a scalar or an empty one. Openings beyond the limit must have added no level.
        for (const jval* v = p.tree.get(); v && (v->type == J_ARRAY || v->type == J_OBJECT);
             depth++) {
            const jval* next = nullptr;
            if (v->count > 0) next = v->type == J_ARRAY ? v->items[0] : v->values[0];
            v = next;
        }
        EXPECT_EQ(depth, JSON_MAX_DEPTH) << open;
    }
}

}  // namespace
