#include "monitors/os_info.h"

#include <gtest/gtest.h>
#include <sys/utsname.h>

#include <cstring>
#include <memory>
#include <string>

#include "support/files.h"
#include "support/records.h"

namespace {

struct release_case {
    const char* fixture;
    release_kind kind;
    kv_list want;
};

class os_info_release : public testing::TestWithParam<release_case> {};

TEST_P(os_info_release, gives_the_distribution_pairs_in_file_order) {
    std::string text = fixture_text(GetParam().fixture);
    ASSERT_FALSE(text.empty());
    auto msg = new_record();
    report_builder b(*msg);
    os_info_parse_release(text, GetParam().kind, b);
    EXPECT_EQ(pairs_of(*msg), GetParam().want);
}

const kv_list k_ubuntu = {{"distro_pretty_name", "Ubuntu 22.04.4 LTS"},
                          {"distro_name", "Ubuntu"},
                          {"distro_version_id", "22.04"},
                          {"distro_id", "ubuntu"}};

INSTANTIATE_TEST_SUITE_P(
    os_info_files, os_info_release,
    testing::Values(release_case{"os_info/os-release_ubuntu.txt", release_kind::os_release,
                                 k_ubuntu},
                    release_case{"os_info/lsb-release.txt",
                                 release_kind::lsb_release,
                                 {{"distro_id", "Ubuntu"},
                                  {"distro_version_id", "22.04"},
                                  {"distro_pretty_name", "Ubuntu 22.04.4 LTS"}}},
                    // Each file has keys of its own: neither reads the other's.
                    release_case{"os_info/lsb-release.txt", release_kind::os_release, {}},
                    release_case{"os_info/os-release_ubuntu.txt", release_kind::lsb_release, {}},
                    release_case{"os_info/quoting.txt",
                                 release_kind::os_release,
                                 {{"distro_name", "Debian"},
                                  {"distro_id", "debian"},
                                  {"distro_name", ""},
                                  {"distro_name", ""},
                                  {"distro_pretty_name", "say hi there"},
                                  {"distro_version_id", "12"},
                                  {"distro_id", "'mixed'"},
                                  {"distro_name", "a=b"}}},
                    release_case{"os_info/escapes.txt",
                                 release_kind::os_release,
                                 {{"distro_pretty_name", "Foo \"Bar\" Linux"},
                                  {"distro_name", "back\\slash `tick` $HOME"},
                                  {"distro_version_id", "1.0 \"single\" \\\\n kept"},
                                  {"distro_id", "unquoted word"},
                                  {"distro_name", "other \\x escape kept"},
                                  {"distro_id", "semi,colon"},
                                  {"distro_version_id", "joinedparts"},
                                  {"distro_name", "crlf quoted"},
                                  {"distro_id", "crlf"},
                                  {"distro_name", "open quote runs to the end"},
                                  {"distro_version_id", "last line without its newline"}}}));

// A line is one assignment however long: a value longer than a value's
// field is cut to it, as every field is, and never read as further lines.
TEST(os_info_release_long, a_long_line_is_one_value_cut_to_the_field) {
    const size_t keep = KV_VALUE_SIZE - 1;
    struct {
        std::string text;
        kv_list want;
    } cases[] = {
        {"X=" + std::string(509, 'a') + "NAME=tail\nID=\"" + std::string(600, 'b') + "\"\n",
         {{"distro_id", std::string(600, 'b')}}},
        {"PRETTY_NAME=\"" + std::string(5000, 'c') + "\"\nID=after\n",
         {{"distro_pretty_name", std::string(keep, 'c')}, {"distro_id", "after"}}},
        // The cut counts what the value holds, not the escapes that wrote it.
        {"NAME=\"" + std::string(keep - 1, 'd') + "\\\"\\\"tail\"\n",
         {{"distro_name", std::string(keep - 1, 'd') + "\""}}},
    };
    for (const auto& c : cases) {
        auto msg = new_record();
        report_builder b(*msg);
        os_info_parse_release(c.text, release_kind::os_release, b);
        EXPECT_EQ(pairs_of(*msg), c.want) << c.text.substr(0, 40);
    }
}

struct report_case {
    // Becomes the suffix of the test's name, so it must be unique and hold just letters, digits
    // and underscores.
    const char* name;
    bool have_uname;
    // An empty string stands for no owner: the report then has no owner pair.
    const char* owner;
    const char* release;  // fixture, or nullptr: no release file
    kv_list want;
};

class os_info_report : public testing::TestWithParam<report_case> {};

TEST_P(os_info_report, pairs_in_order_without_time) {
    const report_case& rc = GetParam();
    struct utsname u;
    memset(&u, 0, sizeof u);
    strcpy(u.sysname, "Linux");
    strcpy(u.nodename, "web1");
    strcpy(u.release, "6.1.0-18-amd64");
    strcpy(u.version, "#1 SMP PREEMPT_DYNAMIC");
    strcpy(u.machine, "x86_64");
    std::string text = rc.release ? fixture_text(rc.release) : "";
    auto msg = new_record();
    msg->count = 7;  // leftovers of an earlier report are not kept
    os_info_fill_report(
        *msg, rc.have_uname ? &u : nullptr, rc.owner,
        rc.release ? std::optional(release_text{text, release_kind::os_release}) : std::nullopt);
    EXPECT_EQ(pairs_of(*msg), rc.want);
}

const kv_list k_uname = {
    {"system", "Linux"}, {"node", "web1"}, {"release", "6.1.0-18-amd64"}, {"machine", "x86_64"}};

// Joins the parts in order, so that k_uname can sit between literal pairs in a wanted list.
kv_list concat(std::initializer_list<kv_list> parts) {
    kv_list out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

INSTANTIATE_TEST_SUITE_P(
    cases, os_info_report,
    testing::Values(
        report_case{
            "owner_and_release", true, "ops-team", "os_info/os-release_ubuntu.txt",
            concat({{{"plugin", "os_info"}},
                    k_uname,
                    {{"zeb_version", "5.2.4"}, {"zeb_type", "dizu-c"}, {"owner", "ops-team"}},
                    k_ubuntu})},
        report_case{"no_owner_no_release", true, "", nullptr,
                    concat({{{"plugin", "os_info"}},
                            k_uname,
                            {{"zeb_version", "5.2.4"}, {"zeb_type", "dizu-c"}}})},
        report_case{"uname_failed",
                    false,
                    "me",
                    nullptr,
                    {{"plugin", "os_info"},
                     {"zeb_version", "5.2.4"},
                     {"zeb_type", "dizu-c"},
                     {"owner", "me"}}}),
    [](const testing::TestParamInfo<report_case>& info) { return info.param.name; });

}  // namespace
