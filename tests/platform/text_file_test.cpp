#include "platform/text_file.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/line_pieces.h"
#include "platform/text_cut.h"
#include "support/files.h"

namespace {

// What text_file_read keeps of text with a buffer of size bytes.
std::string kept(const std::string& text, size_t size) {
    std::string path = write_temp_file("text_file_read", text);
    std::vector<char> buf(size, 'x');
    std::optional<std::string_view> got = text_file_read(path.c_str(), buf);
    if (!got) return "(not opened)";
    EXPECT_EQ(got->data(), buf.data());
    EXPECT_EQ(buf[got->size()], '\0') << "not terminated";
    return std::string(*got);
}

}  // namespace

TEST(text_file_read, keeps_whole_lines_that_fit) {
    struct {
        std::string text;
        size_t size;
        std::string want;
    } cases[] = {
        {"", 8, ""},
        {"ab\ncd\n", 8, "ab\ncd\n"},    // room to spare
        {"ab\ncd\n", 7, "ab\ncd\n"},    // exactly the room before the terminator
        {"ab\ncd\nef", 8, "ab\ncd\n"},  // the cut line is dropped
        {"ab\ncd", 5, "ab\n"},          // a last line without '\n', cut
        {"abcdefgh", 5, ""},            // no whole line fits
        {"abcd", 5, "abcd"},            // the whole file, no '\n' needed
        {"ab\n", 1, ""},                // room for the terminator only
    };
    for (const auto& c : cases)
        EXPECT_EQ(kept(c.text, c.size), c.want) << c.text << " in " << c.size << " bytes";
}

TEST(text_file_read, a_missing_file_or_no_room_is_no_text) {
    char buf[16];
    EXPECT_FALSE(text_file_read("/nonexistent/zeb-text-file", buf));
    std::string path = write_temp_file("text_file_room", "a\n");
    EXPECT_FALSE(text_file_read(path.c_str(), std::span<char>(buf, 0)));
}

TEST(line_reader, pieces_of_the_buffer_size) {
    std::string text = "one\n" + std::string(9, 'x') + "\n\nlast";
    line_reader lines(text);
    char buf[5];
    std::vector<std::string> got;
    while (lines.next(buf)) got.emplace_back(buf);
    std::vector<std::string> want = {"one\n", "xxxx", "xxxx", "x\n", "\n", "last"};
    EXPECT_EQ(got, want);
}

TEST(text_cut, cuts_to_the_field_less_one_and_terminates) {
    struct {
        std::string text;
        std::string want;
    } cases[] = {
        {"", ""}, {"abc", "abc"}, {"abcd", "abcd"}, {"abcde", "abcd"}, {"abcdefgh", "abcd"}};
    for (const auto& c : cases) {
        char field[5];
        memset(field, 'x', sizeof field);
        EXPECT_EQ(text_cut(field, std::string_view(c.text)), c.want.size());
        EXPECT_EQ(std::string(field), c.want);
        memset(field, 'x', sizeof field);
        text_cut(field, c.text.c_str());
        EXPECT_EQ(std::string(field), c.want);
    }
}

TEST(text_cut, reads_a_terminated_text_no_further_than_it_keeps) {
    // Not terminated: reading to the end of the source would run past it.
    const char source[4] = {'a', 'b', 'c', 'd'};
    char field[4];
    text_cut(field, static_cast<const char*>(source));
    EXPECT_STREQ(field, "abc");
    char none[1] = {'x'};
    EXPECT_EQ(text_cut(std::span<char>(none, 0), "abc"), 0u);
    EXPECT_EQ(none[0], 'x');
    EXPECT_EQ(text_cut(none, "abc"), 0u);
    EXPECT_EQ(none[0], '\0');
}
