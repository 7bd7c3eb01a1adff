#include "protocol/strict_json.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Writes the tokens down as "kind:depth:text" for comparison.
class token_list : public json_sink {
  public:
    bool token(const json_token& t) override {
        static const char* const k_names[] = {"{", "}", "[", "]", "key", "str", "num", "lit"};
        tokens.push_back(std::string(k_names[t.kind]) + ":" + std::to_string(t.depth) + ":" +
                         std::string(t.text));
        return tokens.size() < stop_after;
    }
    std::vector<std::string> tokens;
    size_t stop_after = 1000;
};

}  // namespace

TEST(strict_json, compact_copy_only_for_strict_json) {
    struct compact_case {
        std::string text;
        bool ok;
        std::string out;
    } cases[] = {
        {"{}", true, "{}"},
        {" { \"a\" : [ 1 , -0.5e+3 , true , null , \"x y\" ] }\n", true,
         "{\"a\":[1,-0.5e+3,true,null,\"x y\"]}"},
        {"\"\\u00e9\\n\"", true, "\"\\u00e9\\n\""},
        {"0", true, "0"},
        {"{\"a\":}", false, ""},
        {"{\"a\":1,}", false, ""},
        {"[1 2]", false, ""},
        {"01", false, ""},
        {"1.", false, ""},
        {"-", false, ""},
        {"1e", false, ""},
        {"tru", false, ""},
        {"\"a\nb\"", false, ""},  // a raw line break in a string
        {"\"\\x\"", false, ""},   // no such escape
        {"\"\\u12g4\"", false, ""},
        {"\"\xff\"", false, ""},  // not UTF-8
        {"{} {}", false, ""},
        {"", false, ""},
        {std::string(256, '[') + std::string(256, ']'), true,
         std::string(256, '[') + std::string(256, ']')},
        {std::string(257, '[') + std::string(257, ']'), false, ""},
    };
    for (const auto& c : cases) {
        std::string out = "keep";
        EXPECT_EQ(json_append_compact(out, c.text), c.ok) << c.text.substr(0, 40);
        EXPECT_EQ(out, "keep" + c.out) << c.text.substr(0, 40);
    }
}

// The three readers this one replaced disagreed here: one took "007", one
// took raw bytes that are not UTF-8, one took any depth.
TEST(strict_json, refuses_what_the_grammar_refuses_under_each_rule) {
    strict_json_rules agent = {false, false, true};
    struct rule_case {
        std::string text;
        bool plain;  // under the default rules
        bool agent;  // as the agent writes its '@' tables
    } cases[] = {
        {"{\"a\":{\"total\":1,\"used\":2.5}}", true, true},
        {"007", false, false},
        {"-0", true, true},
        {"-01", false, false},
        {"2e3", true, false},
        {"1E+3", true, false},
        {" {}", true, false},
        {"{\"a\": 1}", true, false},
        {"\"\\u001b\"", true, true},
        {"\"\\u00e9\"", true, false},
        {"\"\xc3\xa9\"", true, true},
        {"\"\xc3\"", false, false},          // cut short
        {"\"\xed\xa0\x80\"", false, false},  // a surrogate written out
        {"\"a\tb\"", false, false},          // a raw control character
        {"[1,]", false, false},
        {"{\"a\"}", false, false},
        {"{1:2}", false, false},
        {"[true,false,null]", true, true},
        {"nul", false, false},
        {"[1]x", false, false},
    };
    for (const auto& c : cases) {
        token_list plain, strict;
        EXPECT_EQ(strict_json_read(c.text, plain), c.plain) << c.text;
        EXPECT_EQ(strict_json_read(c.text, strict, agent), c.agent) << c.text;
    }
}

TEST(strict_json, tokens_come_in_order_with_their_depth) {
    token_list t;
    ASSERT_TRUE(strict_json_read(R"( {"/":{"total":12,"x":[true,"a\"b"]},"e":{}} )", t));
    std::vector<std::string> want = {
        "{:0:{",   "key:1:/", "{:1:{",      "key:2:total",  "num:2:12",
        "key:2:x", "[:2:[",   "lit:3:true", "str:3:a\\\"b", "]:2:]",
        "}:1:}",   "key:1:e", "{:1:{",      "}:1:}",        "}:0:}",
    };
    EXPECT_EQ(t.tokens, want);

    // A sink that stops the reading makes it fail.
    token_list early;
    early.stop_after = 3;
    EXPECT_FALSE(strict_json_read("[1,2,3,4]", early));
    EXPECT_EQ(early.tokens.size(), 3u);
}

TEST(strict_json, strings_decode_escapes_and_pairs) {
    struct decode_case {
        std::string raw;
        std::string text;
    } cases[] = {
        {"plain", "plain"},
        {"a\\\"b\\/\\n\\t", "a\"b/\n\t"},
        {"\\b\\f\\r", "\b\f\r"},
        {"\\u00e9\\u20AC", "\xc3\xa9\xe2\x82\xac"},
        {"\\ud83d\\ude00", "\xf0\x9f\x98\x80"},          // a pair joined
        {"\\ud800x", "\xef\xbf\xbdx"},                   // a lone high surrogate
        {"\\ude00\\ud83d", "\xef\xbf\xbd\xef\xbf\xbd"},  // in the wrong order
        {"\\u0000", std::string(1, '\0')},
    };
    for (const auto& c : cases) {
        token_list t;
        ASSERT_TRUE(strict_json_read("\"" + c.raw + "\"", t)) << c.raw;
        std::string out = "x";
        strict_json_decode_string(out, c.raw);
        EXPECT_EQ(out, "x" + c.text) << c.raw;
    }
}
