#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <ostream>
#include <string>

#include "config/config.h"
#include "platform/log.h"
#include "support/fake_server.h"
#include "support/logged.h"

namespace {

// Every field of the record as text, so that a failing case names the field.
std::string dump(const config& c) {
    std::string out;
    auto line = [&out](const std::string& name, const std::string& value) {
        out += name + "=" + value + "\n";
    };
    auto num = [](int32_t v) { return std::to_string(v); };
    line("hb_port", num(c.hb_port));
    line("interval", num(c.interval));
    line("owner", c.owner);
    line("ping_host_count", num(c.ping_host_count));
    for (int i = 0; i < c.ping_host_count; i++) line(" host", c.ping_hosts[i]);
    line("ping_interval", num(c.ping_interval));
    line("ping_count", num(c.ping_count));
    line("ping_timeout", num(c.ping_timeout));
    line("nagios_count", num(c.nagios_count));
    for (int i = 0; i < c.nagios_count; i++)
        line(" check", std::string(c.nagios_checks[i].name) + "|" + c.nagios_checks[i].command);
    line("nagios_interval", num(c.nagios_interval));
    line("nagios_timeout", num(c.nagios_timeout));
    line("nagios_parallel", num(c.nagios_parallel));
    line("cpu_interval", num(c.cpu_interval));
    line("memory_interval", num(c.memory_interval));
    line("disk_interval", num(c.disk_interval));
    line("disk_timeout", num(c.disk_timeout));
    line("network_interval", num(c.network_interval));
    line("disk_mount_count", num(c.disk_mount_count));
    for (int i = 0; i < c.disk_mount_count; i++) line(" mount", c.disk_mounts[i]);
    line("disk_skip_mount_count", num(c.disk_skip_mount_count));
    for (int i = 0; i < c.disk_skip_mount_count; i++) line(" skip mount", c.disk_skip_mounts[i]);
    line("skip_interface_count", num(c.skip_interface_count));
    for (int i = 0; i < c.skip_interface_count; i++) line(" skip", c.skip_interfaces[i]);
    line("server_commands", num(c.server_commands));
    line("server_commands_listed", num(c.server_commands_listed));
    line("server_command_count", num(c.server_command_count));
    for (int i = 0; i < c.server_command_count; i++) line(" allowed", c.server_command_list[i]);
    line("command_timeout", num(c.command_timeout));
    line("resolve_interval", num(c.resolve_interval));
    line("auth_key_file", c.auth_key_file);
    line("auth_window", num(c.auth_window));
    auto kind = [](const char* k) { return std::string(k != nullptr ? k : "-"); };
    line("server_commands_unread", kind(c.server_commands_unread));
    line("command_timeout_unread", kind(c.command_timeout_unread));
    line("resolve_interval_unread", kind(c.resolve_interval_unread));
    return out;
}

// A config declared on its own is not a usable start: config_defaults has to fill it before
// anything is loaded or compared.
config defaults() {
    config c;
    config_defaults(&c);
    return c;
}

// Runs config_load with the log at DEBUG; returns what it logged.
std::string load_logged(config* c, const std::string& path) {
    // DEBUG is the most talkative level used here, so a test that expects no message at this level
    // also covers the quieter ones.
    return logged(LOG_LVL_DEBUG, [&] { config_load(c, path.c_str()); });
}

// The separator goes between the copies and not after the last, so repeat("a", 3, ",") gives a,a,a
// and a JSON list built with it has no trailing comma.
std::string repeat(const std::string& s, int n, const std::string& sep = "") {
    std::string out;
    for (int i = 0; i < n; i++) out += (i ? sep : "") + s;
    return out;
}

// Gives the inside of a JSON list: numbered("c", 3) is "c0","c1","c2" with the quotes included.
// The number in each entry shows which ones were kept when a list is cut.
std::string numbered(const std::string& prefix, int n) {
    std::string out;
    for (int i = 0; i < n; i++)
        out += std::string(i ? "," : "") + "\"" + prefix + std::to_string(i) + "\"";
    return out;
}

// Cuts in the way that is expected of the loader: at most size - 1 characters and then the
// terminator, so 300 characters in a field of 256 leave 255.
void set_text(char* field, size_t size, const std::string& text) {
    snprintf(field, size, "%s", text.c_str());
}

// One text and its effect. The name becomes part of the test's name, so it must be unique in the
// table and made of letters, digits and underscores, as GoogleTest requires.
struct file_case {
    const char* name;
    std::string text;
    // Names just the fields that should change. An empty function thus says that the text has no
    // effect at all on the record.
    std::function<void(config&)> expect;  // applied to the starting record
};

// GoogleTest finds this overload by the type of its argument and prints the name; without it a
// failing case would be shown as raw bytes.
void PrintTo(const file_case& c, std::ostream* os) {
    *os << c.name;
}

// Where every case starts: the defaults, and an owner so that emptying shows.
config start() {
    config c = defaults();
    strcpy(c.owner, "before");
    return c;
}

// Each text is longer than the field it is meant for: 256 for an owner or host, 64 for an
// interface or check name, 512 for a command. They must stay above the table, since objects at
// namespace scope in one source file are initialised from top to bottom and the table copies them.
const std::string h300(300, 'h');
const std::string i70(70, 'i');
const std::string n80(80, 'n');
const std::string c600(600, 'c');

const file_case k_file_cases[] = {
    {"empty_object", "{}", [](config&) {}},
    {"port_and_interval", R"({"hb_port":40001,"interval":7})",
     [](config& c) {
         c.hb_port = 40001;
         c.interval = 7;
     }},
    {"port_as_string", R"({"hb_port":"40001"})", [](config&) {}},
    {"interval_double", R"({"interval":2.9})", [](config& c) { c.interval = 2; }},
    {"interval_true", R"({"interval":true})", [](config& c) { c.interval = 1; }},
    {"interval_zero", R"({"interval":0})", [](config& c) { c.interval = 0; }},
    {"interval_negative", R"({"interval":-3})", [](config& c) { c.interval = -3; }},
    {"interval_null", R"({"interval":null})", [](config&) {}},
    {"interval_low_32_bits", R"({"interval":4294967297})", [](config& c) { c.interval = 1; }},
    {"interval_saturated_low_bits", R"({"interval":1e30})", [](config& c) { c.interval = -1; }},
    {"owner", R"({"owner":"ops team"})", [](config& c) { strcpy(c.owner, "ops team"); }},
    {"owner_number_empties", R"({"owner":5})", [](config& c) { c.owner[0] = '\0'; }},
    {"owner_absent_kept", R"({"hb_port":1})", [](config& c) { c.hb_port = 1; }},
    {"owner_cut", "{\"owner\":\"" + h300 + "\"}",
     [](config& c) { set_text(c.owner, sizeof c.owner, h300); }},
    {"server_commands_zero", R"({"server_commands":0})", [](config& c) { c.server_commands = 0; }},
    {"server_commands_false", R"({"server_commands":false})",
     [](config& c) { c.server_commands = 0; }},
    {"server_commands_list", R"({"server_commands":["uptime", 3, "df -h /", null, "uptime"]})",
     [](config& c) {
         c.server_commands_listed = true;
         c.server_command_count = 3;
         strcpy(c.server_command_list[0], "uptime");
         strcpy(c.server_command_list[1], "df -h /");
         strcpy(c.server_command_list[2], "uptime");
     }},
    {"server_commands_empty_list_allows_none", R"({"server_commands":[]})",
     [](config& c) { c.server_commands_listed = true; }},
    {"server_commands_list_capacity", "{\"server_commands\":[" + numbered("c", 40) + "]}",
     [](config& c) {
         c.server_commands_listed = true;
         c.server_command_count = CFG_MAX_SERVER_COMMANDS;
         for (int i = 0; i < CFG_MAX_SERVER_COMMANDS; i++)
             set_text(c.server_command_list[i], sizeof c.server_command_list[i],
                      "c" + std::to_string(i));
     }},
    {"command_timeout", R"({"command_timeout":20})", [](config& c) { c.command_timeout = 20; }},
    {"resolve_interval_off", R"({"resolve_interval":0})",
     [](config& c) { c.resolve_interval = 0; }},
    {"first_occurrence_wins", R"({"interval":3,"interval":4})", [](config& c) { c.interval = 3; }},
    {"sections_at_top", R"({"cpu_monitor":{"interval":5},"ping_monitor":{"count":9}})",
     [](config& c) {
         c.cpu_interval = 5;
         c.ping_count = 9;
     }},
    {"plugins_only_place",
     R"({"ping_monitor":{"count":9},"plugins":{"cpu_monitor":{"interval":5}}})",
     [](config& c) { c.cpu_interval = 5; }},
    {"plugins_array",
     R"({"plugins":[{"cpu_monitor":{"interval":5}}],"cpu_monitor":{"interval":6}})",
     [](config&) {}},
    {"plugins_null", R"({"plugins":null,"cpu_monitor":{"interval":6}})", [](config&) {}},
    {"first_plugins_wins",
     R"({"plugins":{"cpu_monitor":{"interval":1}},"plugins":{"cpu_monitor":{"interval":2}}})",
     [](config& c) { c.cpu_interval = 1; }},
    {"first_section_wins",
     R"({"plugins":{"disk_monitor":{"interval":1},"disk_monitor":{"interval":2,"mounts":["/"]}}})",
     [](config& c) { c.disk_interval = 1; }},
    {"section_not_object", R"({"plugins":{"memory_monitor":5,"cpu_monitor":"x"}})", [](config&) {}},
    {"every_interval",
     R"({"plugins":{"ping_monitor":{"interval":1,"count":2,"timeout":3},
        "nagios_runner":{"interval":4,"timeout":5},"cpu_monitor":{"interval":6},
        "memory_monitor":{"interval":7},"disk_monitor":{"interval":8},
        "network_monitor":{"interval":9}}})",
     [](config& c) {
         c.ping_interval = 1;
         c.ping_count = 2;
         c.ping_timeout = 3;
         c.nagios_interval = 4;
         c.nagios_timeout = 5;
         c.cpu_interval = 6;
         c.memory_interval = 7;
         c.disk_interval = 8;
         c.network_interval = 9;
     }},
    {"hosts_array_skips_non_strings", R"({"ping_monitor":{"hosts":["a",1,"b"]}})",
     [](config& c) {
         c.ping_host_count = 2;
         strcpy(c.ping_hosts[0], "a");
         strcpy(c.ping_hosts[1], "b");
     }},
    {"hosts_object_member_names", R"({"ping_monitor":{"hosts":{"a":1,"b":null}}})",
     [](config& c) {
         c.ping_host_count = 2;
         strcpy(c.ping_hosts[0], "a");
         strcpy(c.ping_hosts[1], "b");
     }},
    {"hosts_forty", "{\"ping_monitor\":{\"hosts\":[" + numbered("h", 40) + "]}}",
     [](config& c) {
         c.ping_host_count = 32;
         for (int i = 0; i < 32; i++) snprintf(c.ping_hosts[i], 256, "h%d", i);
     }},
    {"hosts_object_forty", "{\"ping_monitor\":{\"hosts\":{" + repeat("\"x\":0", 40, ",") + "}}}",
     [](config& c) {
         c.ping_host_count = 32;
         for (int i = 0; i < 32; i++) strcpy(c.ping_hosts[i], "x");
     }},
    {"hosts_string_ignored", R"({"ping_monitor":{"hosts":"a"}})", [](config&) {}},
    {"host_cut", "{\"ping_monitor\":{\"hosts\":[\"" + h300 + "\"]}}",
     [](config& c) {
         c.ping_host_count = 1;
         set_text(c.ping_hosts[0], 256, h300);
     }},
    {"commands",
     R"({"nagios_runner":{"commands":[{"name":"n"},5,{"name":3,"command":"c"},
        {"command":"x","name":"ok"},{"name":"z","command":[1]}]}})",
     [](config& c) {
         c.nagios_count = 3;
         strcpy(c.nagios_checks[0].command, "c");
         strcpy(c.nagios_checks[1].name, "ok");
         strcpy(c.nagios_checks[1].command, "x");
         strcpy(c.nagios_checks[2].name, "z");
     }},
    {"commands_not_array", R"({"nagios_runner":{"commands":{"name":"a","command":"b"}}})",
     [](config&) {}},
    {"commands_forty",
     "{\"nagios_runner\":{\"commands\":[" + repeat(R"({"name":"a","command":"b"})", 40, ",") +
         "]}}",
     [](config& c) {
         c.nagios_count = 32;
         for (int i = 0; i < 32; i++) {
             strcpy(c.nagios_checks[i].name, "a");
             strcpy(c.nagios_checks[i].command, "b");
         }
     }},
    {"check_texts_cut",
     "{\"nagios_runner\":{\"commands\":[{\"name\":\"" + n80 + "\",\"command\":\"" + c600 + "\"}]}}",
     [](config& c) {
         c.nagios_count = 1;
         set_text(c.nagios_checks[0].name, 64, n80);
         set_text(c.nagios_checks[0].command, 512, c600);
     }},
    {"nagios_timeout_only", R"({"nagios_runner":{"timeout":12}})",
     [](config& c) { c.nagios_timeout = 12; }},
    {"parallel_and_df_timeout", R"({"nagios_runner":{"parallel":1},"disk_monitor":{"timeout":7}})",
     [](config& c) {
         c.nagios_parallel = 1;
         c.disk_timeout = 7;
     }},
    {"mounts", R"({"disk_monitor":{"mounts":["/",2,"/home"]}})",
     [](config& c) {
         c.disk_mount_count = 2;
         strcpy(c.disk_mounts[0], "/");
         strcpy(c.disk_mounts[1], "/home");
     }},
    {"mounts_forty", "{\"disk_monitor\":{\"mounts\":[" + numbered("/m", 40) + "]}}",
     [](config& c) {
         c.disk_mount_count = 32;
         for (int i = 0; i < 32; i++) snprintf(c.disk_mounts[i], 256, "/m%d", i);
     }},
    {"mounts_string_ignored", R"({"disk_monitor":{"mounts":"/"}})", [](config&) {}},
    {"skip_mounts", R"({"disk_monitor":{"skip_mounts":["/var/lib/docker/*",{},"/run/*"]}})",
     [](config& c) {
         c.disk_skip_mount_count = 2;
         strcpy(c.disk_skip_mounts[0], "/var/lib/docker/*");
         strcpy(c.disk_skip_mounts[1], "/run/*");
     }},
    {"skip_mounts_twenty", "{\"disk_monitor\":{\"skip_mounts\":[" + numbered("/s", 20) + "]}}",
     [](config& c) {
         c.disk_skip_mount_count = 16;
         for (int i = 0; i < 16; i++) snprintf(c.disk_skip_mounts[i], 256, "/s%d", i);
     }},
    {"skip_empty_array", R"({"network_monitor":{"skip_interfaces":[]}})",
     [](config& c) {
         c.skip_interface_count = 0;
         c.skip_interfaces[0][0] = '\0';
     }},
    {"skip_string_keeps_lo", R"({"network_monitor":{"skip_interfaces":"eth0"}})", [](config&) {}},
    {"skip_list", R"({"network_monitor":{"skip_interfaces":["eth0",3,"wg0"]}})",
     [](config& c) {
         c.skip_interface_count = 2;
         strcpy(c.skip_interfaces[0], "eth0");
         strcpy(c.skip_interfaces[1], "wg0");
     }},
    {"skip_twenty", "{\"network_monitor\":{\"skip_interfaces\":[" + numbered("e", 20) + "]}}",
     [](config& c) {
         c.skip_interface_count = 16;
         for (int i = 0; i < 16; i++) snprintf(c.skip_interfaces[i], 64, "e%d", i);
     }},
    {"interface_cut", "{\"network_monitor\":{\"skip_interfaces\":[\"" + i70 + "\"]}}",
     [](config& c) {
         c.skip_interface_count = 1;
         set_text(c.skip_interfaces[0], 64, i70);
     }},
    {"lenient_text",
     "{\"hb_port\" 40002 \"interval\" 4, \"owner\" \"x\" \"plugins\" {\"cpu_monitor\" "
     "{\"interval\" 8",
     [](config& c) {
         c.hb_port = 40002;
         c.interval = 4;
         strcpy(c.owner, "x");
         c.cpu_interval = 8;
     }},
};

class config_file : public testing::TestWithParam<file_case> {};

TEST_P(config_file, overlays_defaults) {
    const file_case& fc = GetParam();
    std::string path = write_temp_file("zeb.json", fc.text);
    // Both records begin alike and the case changes only the expected one, so a field that the
    // loader touches without being asked shows up as a difference.
    config got = start();
    config want = start();
    fc.expect(want);
    std::string log = load_logged(&got, path);
    EXPECT_EQ(dump(got), dump(want));
    EXPECT_NE(log.find("INFO: loaded config from " + path), std::string::npos) << log;
    // No case of this table may warn. Texts whose loading does warn belong in the tests further
    // down.
    EXPECT_EQ(log.find("WARN"), std::string::npos) << log;
}

// Makes one test for each entry of the table, named after it, so a single case can be run by its
// name.
INSTANTIATE_TEST_SUITE_P(config, config_file, testing::ValuesIn(k_file_cases),
                         [](const testing::TestParamInfo<file_case>& i) { return i.param.name; });

// A text that is read in part. It differs from file_case in carrying the position that the warning
// must name.
struct stop_case {
    const char* name;
    std::string text;
    int line, column;                     // where the reading stopped; 0: it did not
    std::function<void(config&)> expect;  // what still applies
};

// The object read up to the stop applies; the WARN says where it stopped.
TEST(config_stopped, says_where_the_reading_stopped) {
    const stop_case cases[] = {
        {"comment", "{\n  \"interval\": 4,\n  // the port\n  \"hb_port\": 1\n}\n", 3, 3,
         [](config& c) { c.interval = 4; }},
        {"comment_in_a_section",
         "{\"plugins\":{\"cpu_monitor\":{\"interval\":9}, /* x */ \"disk_monitor\":{}},\n"
         "\"interval\":3}",
         1, 43, [](config& c) { c.cpu_interval = 9; }},
        // The object ends where a member name is expected and none stands.
        {"unreadable_word", R"({"interval":tru,"hb_port":1})", 1, 14, [](config&) {}},
        {"text_after_the_object", "{\"interval\":2}\n\ngarbage", 3, 1,
         [](config& c) { c.interval = 2; }},
        {"zero_byte", std::string("{\"interval\":2}\0{", 16), 1, 15,
         [](config& c) { c.interval = 2; }},
        {"white_space_after_the_object", "{\"interval\":2}\n \t\n", 0, 0,
         [](config& c) { c.interval = 2; }},
    };
    for (const auto& sc : cases) {
        std::string path = write_temp_file("zeb.json", sc.text);
        config got = start();
        config want = start();
        sc.expect(want);
        std::string log = load_logged(&got, path);
        EXPECT_EQ(dump(got), dump(want)) << sc.name;
        // A stop does not make the file unusable: the usual line about loading is expected next to
        // the warning.
        EXPECT_NE(log.find("INFO: loaded config from " + path), std::string::npos) << log;
        // The full line up to its line break is compared, so a wrong column such as 30 in place of
        // 3 cannot match.
        std::string warn = "WARN: config: " + path + ": reading stopped at line " +
                           std::to_string(sc.line) + ", column " + std::to_string(sc.column) +
                           "; the rest is ignored\n";
        // A line of 0 marks the case in which blanks, tabs and line breaks alone follow the
        // object, which must not count as text left unread.
        if (sc.line == 0)
            EXPECT_EQ(log.find("WARN"), std::string::npos) << sc.name << "\n" << log;
        else
            EXPECT_NE(log.find(warn), std::string::npos) << sc.name << "\n" << log;
    }
}

// Cut, the entry would allow a command that nobody listed: its first 511
// characters. It is left out, with a line that says so.
TEST(config_file_allow_list, entry_too_long_for_its_field_is_left_out) {
    std::string path =
        write_temp_file("zeb.json", "{\"server_commands\":[\"" + c600 + "\",\"w\"]}");
    config got = defaults();
    std::string log = load_logged(&got, path);
    // The flag is set even though one entry was refused, so the list stays in force with what
    // remains of it.
    EXPECT_TRUE(got.server_commands_listed);
    // The refused entry uses up no place: "w" is at index 0. The ASSERT guards the read of that
    // index.
    ASSERT_EQ(got.server_command_count, 1);
    EXPECT_STREQ(got.server_command_list[0], "w");
    EXPECT_NE(log.find("WARN: server_commands: entry longer than 511 characters left out"),
              std::string::npos)
        << log;
}

// A "server_commands", "command_timeout" or "resolve_interval" of a kind that
// says nothing the agent can read: no command at all, or the default, said at
// start and shown by -x. The kinds the settings take stay quiet.
TEST(config_unread_kind, no_commands_or_the_default_timeout_with_a_warning) {
    struct kind_case {
        const char* text;
        int32_t commands;
        int32_t timeout;
        const char* warn;  // nullptr: none
        const char* shown;
    } cases[] = {
        {R"({"server_commands":"off"})", 0, 0,
         "WARN: server_commands: a string is not a setting; every CMD is ignored\n",
         "config server_commands=0 (given as a string)\n"},
        {R"({"server_commands":"1"})", 0, 0,
         "WARN: server_commands: a string is not a setting; every CMD is ignored\n",
         "config server_commands=0 (given as a string)\n"},
        {R"({"server_commands":null})", 0, 0,
         "WARN: server_commands: null is not a setting; every CMD is ignored\n",
         "config server_commands=0 (given as null)\n"},
        {R"({"server_commands":{"uptime":1}})", 0, 0,
         "WARN: server_commands: an object is not a setting; every CMD is ignored\n",
         "config server_commands=0 (given as an object)\n"},
        {R"({"server_commands":true})", 1, 0, nullptr, "config server_commands=1\n"},
        {R"({"server_commands":0.5})", 0, 0, nullptr, "config server_commands=0\n"},
        {R"({"command_timeout":"20"})", 1, 0,
         "WARN: command_timeout: a string is not a setting; 0 (no limit) is used\n",
         "config command_timeout=0 (given as a string)\n"},
        {R"({"command_timeout":[20]})", 1, 0,
         "WARN: command_timeout: an array is not a setting; 0 (no limit) is used\n",
         "config command_timeout=0 (given as an array)\n"},
        {R"({"command_timeout":null})", 1, 0,
         "WARN: command_timeout: null is not a setting; 0 (no limit) is used\n",
         "config command_timeout=0 (given as null)\n"},
        {R"({"command_timeout":{"s":20}})", 1, 0,
         "WARN: command_timeout: an object is not a setting; 0 (no limit) is used\n",
         "config command_timeout=0 (given as an object)\n"},
        {R"({"command_timeout":true})", 1, 1, nullptr, "config command_timeout=1\n"},
        {R"({"command_timeout":7.9})", 1, 7, nullptr, "config command_timeout=7\n"},
        {R"({"resolve_interval":"60"})", 1, 0,
         "WARN: resolve_interval: a string is not a setting; 300 is used\n",
         "config resolve_interval=300 (given as a string)\n"},
        {R"({"resolve_interval":[60]})", 1, 0,
         "WARN: resolve_interval: an array is not a setting; 300 is used\n",
         "config resolve_interval=300 (given as an array)\n"},
        {R"({"resolve_interval":null})", 1, 0,
         "WARN: resolve_interval: null is not a setting; 300 is used\n",
         "config resolve_interval=300 (given as null)\n"},
        {R"({"resolve_interval":-5})", 1, 0, nullptr, "config resolve_interval=-5\n"},
    };
    for (const auto& c : cases) {
        std::string path = write_temp_file("zeb.json", c.text);
        config got = defaults();
        std::string log = load_logged(&got, path);
        log += logged(LOG_LVL_DEBUG, [&] { config_log(got); });
        EXPECT_EQ(got.server_commands, c.commands) << c.text;
        EXPECT_EQ(got.command_timeout, c.timeout) << c.text;
        EXPECT_FALSE(got.server_commands_listed) << c.text;
        if (c.warn != nullptr)
            EXPECT_NE(log.find(c.warn), std::string::npos) << c.text << "\n" << log;
        else
            EXPECT_EQ(log.find("WARN"), std::string::npos) << c.text << "\n" << log;
        EXPECT_NE(log.find(c.shown), std::string::npos) << c.text << "\n" << log;
    }
}

// A port outside 1-65535 is said and not used; the one before it stays.
TEST(config_port, out_of_range_keeps_the_port_in_use) {
    // The range is checked before the value is narrowed: 4294967297 would be port 1 in 32 bits,
    // but is refused and named in full. The fraction goes first, so 65535.9 counts as 65535 and
    // passes. A boolean counts as a number, while a string is ignored without a warning, even one
    // that holds "0".
    struct port_case {
        const char* text;
        int32_t want;
        const char* warn;  // nullptr: none
    } cases[] = {
        {R"({"hb_port":70000})", 50003, "WARN: hb_port 70000 is out of range; using 50003\n"},
        {R"({"hb_port":0})", 50003, "WARN: hb_port 0 is out of range; using 50003\n"},
        {R"({"hb_port":-1})", 50003, "WARN: hb_port -1 is out of range; using 50003\n"},
        {R"({"hb_port":4294967297})", 50003,
         "WARN: hb_port 4294967297 is out of range; using 50003\n"},
        {R"({"hb_port":65535.9})", 65535, nullptr},
        {R"({"hb_port":1})", 1, nullptr},
        {R"({"hb_port":true})", 1, nullptr},
        {R"({"hb_port":"0"})", 50003, nullptr},
    };
    for (const auto& c : cases) {
        std::string path = write_temp_file("zeb.json", c.text);
        config got = defaults();
        std::string log = load_logged(&got, path);
        EXPECT_EQ(got.hb_port, c.want) << c.text;
        // Cases without an expected text must not warn at all, which tells an ignored value from a
        // refused one.
        if (c.warn != nullptr)
            EXPECT_NE(log.find(c.warn), std::string::npos) << log;
        else
            EXPECT_EQ(log.find("WARN"), std::string::npos) << log;
    }
}

TEST(config_unparsable, warns_and_keeps_defaults) {
    // The top level must be an object that begins the text, white space aside. An array does not
    // do even when it holds a usable object, and neither does an object behind a byte-order mark.
    for (const char* text :
         {"", " \n", "[{\"hb_port\":1}]", "5", "\"x\"", "null", "\xEF\xBB\xBF{\"hb_port\":1}"}) {
        std::string path = write_temp_file("zeb.json", text);
        // Starting with an owner in place shows that a failed load leaves the record alone and
        // does not reset it to the defaults.
        config got = start();
        std::string log = load_logged(&got, path);
        EXPECT_EQ(dump(got), dump(start())) << text;
        EXPECT_NE(log.find("WARN: cannot parse " + path), std::string::npos) << log;
        EXPECT_EQ(log.find("loaded config"), std::string::npos) << log;
    }
}

// Defaults stay and nothing is logged, even at DEBUG.
void expect_silently_ignored(const std::string& path) {
    config got = defaults();
    std::string log = load_logged(&got, path);
    EXPECT_EQ(dump(got), dump(defaults())) << path;
    // The log must be empty, not just free of warnings: a path without a readable regular file is
    // a normal way to start.
    EXPECT_EQ(log, "") << path;
}

TEST(config_missing, missing_directory_and_pipe_are_ignored) {
    std::string dir = temp_dir();
    expect_silently_ignored(dir + "/absent.json");
    expect_silently_ignored(dir);
    std::string fifo = dir + "/fifo";
    // If the pipe could not be made the path would be absent, and the test would pass without
    // having tried a pipe.
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // No writer: opening the pipe must not wait for one.
    expect_silently_ignored(fifo);
}

TEST(config_missing, unreadable_file_is_ignored) {
    // File modes do not hold root back, so under root the file would be loaded and the expectation
    // below would not fit.
    if (geteuid() == 0) GTEST_SKIP() << "root reads any file";
    std::string path = write_temp_file("zeb.json", R"({"interval":3})");
    ASSERT_EQ(chmod(path.c_str(), 0), 0);
    expect_silently_ignored(path);
}

// Garbage of every kind leaves a usable record: defaults, or what could be read.
TEST(config_bad_input, never_crashes) {
    // 65536 bytes from a small linear generator with a fixed seed: the bytes are the same on each
    // run, so a failure can be repeated. The arithmetic is unsigned, where overflow wraps by
    // definition.
    std::string garbage(1 << 16, '\0');
    uint32_t seed = 12345;
    for (char& ch : garbage) {
        seed = seed * 1103515245u + 12345u;
        // Takes bits 16 to 23, because the lowest bits of such a generator repeat after a short
        // period and would give far more regular bytes.
        ch = static_cast<char>(seed >> 16);
    }
    garbage[0] = '{';  // so that the reader goes as deep as it can
    // The port is empty when nothing definite can be said about the result; such a case checks
    // that loading returns and that the host count stays in range.
    struct bad_case {
        const char* name;
        std::string text;
        std::optional<int32_t> port;  // expected hb_port when one can be read
    };
    // The large texts are 10 MiB each: 160 x 65536 = 10485760, the same as 10 << 20. The port
    // stands in front of the trouble and must still apply. In the last case the length 31 is 17
    // for the first object, 1 for the zero byte and 13 for the second object, whose port 1 must
    // not replace 40006.
    const bad_case cases[] = {
        {"binary", garbage, std::nullopt},
        {"ten_mb_garbage", repeat(garbage, 160), std::nullopt},
        {"ten_mb_string", "{\"hb_port\":40003,\"pad\":\"" + std::string(10 << 20, 'x') + "\"}",
         40003},
        {"ten_mb_open_brackets", "{\"hb_port\":40004,\"x\":" + std::string(10 << 20, '['), 40004},
        {"million_levels", "{\"hb_port\":40005,\"x\":" + repeat("{\"a\":[", 1000000), 40005},
        {"nul_inside", std::string("{\"hb_port\":40006}\0{\"hb_port\":1}", 31), 40006},
    };
    for (const bad_case& bc : cases) {
        std::string path = write_temp_file("zeb.json", bc.text);
        config got = defaults();
        // The log is not looked at, as its wording depends on where the reading of such a text
        // ends.
        load_logged(&got, path);
        config want = defaults();
        // With a known port the whole record is compared, so the padding or the deep value behind
        // it may not alter another field.
        if (bc.port) {
            want.hb_port = *bc.port;
            EXPECT_EQ(dump(got), dump(want)) << bc.name;
        }
        // Code that walks the hosts trusts this count as its bound, so it has to stay within the
        // array even after garbage.
        EXPECT_LE(got.ping_host_count, CFG_MAX_PING_HOSTS) << bc.name;
        EXPECT_GE(got.ping_host_count, 0) << bc.name;
    }
}

TEST(config_example, holds_every_default) {
    std::string path = std::string(ZEB_SOURCE_DIR) + "/examples/zeb.json";
    config got = defaults();
    got.interval = -99;  // every key must be present, so every field is set
    got.hb_port = -99;
    got.ping_interval = got.ping_count = got.ping_timeout = -99;
    got.nagios_interval = got.nagios_timeout = got.nagios_parallel = -99;
    got.disk_timeout = -99;
    got.cpu_interval = got.memory_interval = got.disk_interval = got.network_interval = -99;
    got.server_commands = got.command_timeout = got.auth_window = -99;
    got.skip_interface_count = 0;
    strcpy(got.owner, "x");
    strcpy(got.auth_key_file, "x");
    std::string log = load_logged(&got, path);
    EXPECT_NE(log.find("loaded config from"), std::string::npos) << log;
    EXPECT_EQ(dump(got), dump(defaults()));
}

TEST(config_path, from_home) {
    const char* old = getenv("HOME");
    // The text is copied at once, because the pointer from getenv may stop being valid when setenv
    // changes the variable.
    std::string saved = old ? old : "";
    char out[512];
    setenv("HOME", "/home/u", 1);
    config_default_path(out);
    EXPECT_STREQ(out, "/home/u/.zeb.json");
    // A home longer than the buffer uses up all 511 characters and the file name is lost. What
    // matters is that the result is still terminated and within the buffer.
    setenv("HOME", std::string(600, 'd').c_str(), 1);
    config_default_path(out);
    EXPECT_EQ(std::string(out), std::string(511, 'd'));
    // Without HOME the directory part is empty, which leaves the file name directly under the
    // root.
    unsetenv("HOME");
    config_default_path(out);
    EXPECT_STREQ(out, "/.zeb.json");
    // Puts the variable back for the tests that run later in this process. When it was not set to
    // begin with, the unsetenv above has already restored that state.
    if (old) setenv("HOME", saved.c_str(), 1);
}

TEST(config_log, shows_every_setting_at_debug) {
    // A few lists are filled so that their entries show; the rest keeps its defaults, which makes
    // the expected lines below a record of the default values too.
    config c = defaults();
    c.ping_host_count = 2;
    strcpy(c.ping_hosts[0], "a");
    strcpy(c.ping_hosts[1], "b");
    c.nagios_count = 1;
    strcpy(c.nagios_checks[0].name, "load");
    strcpy(c.nagios_checks[0].command, "check_load -w 5");
    c.server_commands_listed = true;
    c.server_command_count = 1;
    strcpy(c.server_command_list[0], "uptime");
    std::string log = logged(LOG_LVL_DEBUG, [&] { config_log(c); });
    // The same record at INFO, to show that the settings appear at DEBUG only.
    std::string quiet = logged(LOG_LVL_INFO, [&] { config_log(c); });
    // The line break at the end of each text pins the whole value: "interval=10" alone would also
    // be found in "interval=100". Each line is looked up by itself, so their order is free.
    for (const char* want : {"config hb_port=50003\n",
                             "config interval=10\n",
                             "config owner=\"\"\n",
                             "config ping_hosts (2): \"a\" \"b\"\n",
                             "config ping_interval=60\n",
                             "config ping_count=3\n",
                             "config ping_timeout=5\n",
                             "config nagios_checks (1): \"load\"=\"check_load -w 5\"\n",
                             "config nagios_interval=300\n",
                             "config nagios_timeout=30\n",
                             "config nagios_parallel=4\n",
                             "config disk_timeout=30\n",
                             "config cpu_interval=300\n",
                             "config memory_interval=300\n",
                             "config disk_interval=300\n",
                             "config network_interval=300\n",
                             "config disk_mounts (0):\n",
                             "config skip_interfaces (1): \"lo\"\n",
                             "config server_commands=1\n",
                             "config server_command_list (1): \"uptime\"\n",
                             "config command_timeout=0\n"})
        EXPECT_NE(log.find(want), std::string::npos) << want << "\n" << log;
    EXPECT_EQ(quiet, "");
}

// Settings of 0 or less that stand for another value show the one used.
TEST(config_log, shows_the_value_used_where_a_setting_stands_for_another) {
    config c = defaults();
    // Each of these four values is replaced when it is used, and not always by the default: a
    // count of 0 works as 1 although the default is 3, whereas a timeout of -2 works as the
    // default 5. The log shows both the value used and the one given.
    c.ping_count = 0;
    c.ping_timeout = -2;
    c.disk_timeout = 0;
    c.nagios_parallel = 0;
    c.interval = 0;  // meaningful as it stands
    std::string log = logged(LOG_LVL_DEBUG, [&] { config_log(c); });
    for (const char* want :
         {"config ping_count=1 (given as 0)\n", "config ping_timeout=5 (given as -2)\n",
          "config disk_timeout=30 (given as 0)\n", "config nagios_parallel=4 (given as 0)\n",
          "config interval=0\n"})
        EXPECT_NE(log.find(want), std::string::npos) << want << "\n" << log;
}

TEST(config_log, long_list_is_split_not_cut) {
    config c = defaults();
    // The largest hosts list there can be: 32 names of 255 characters are 8160 characters before
    // quotes and blanks.
    c.ping_host_count = CFG_MAX_PING_HOSTS;
    for (int i = 0; i < CFG_MAX_PING_HOSTS; i++) {
        memset(c.ping_hosts[i], 'a' + i % 26, 255);
        // memset writes no terminator, so the last byte of the 256 is set by hand before the name
        // is used as a text.
        c.ping_hosts[i][255] = '\0';
    }
    std::string log = logged(LOG_LVL_DEBUG, [&] { config_log(c); });
    // Looking for the name with both its quotes means that a split may fall between two names, but
    // not inside one.
    for (int i = 0; i < CFG_MAX_PING_HOSTS; i++)
        EXPECT_NE(log.find("\"" + std::string(c.ping_hosts[i]) + "\""), std::string::npos) << i;
}

// A file as people write it: top-level sections, trailing and missing commas,
// a misspelled section, no closing brace.
TEST(config_fixture, hand_edited_file) {
    config got = defaults();
    std::string path = fixture_path("config/hand_edited.json");
    std::string log = load_logged(&got, path);
    // Lists the departures from the defaults. Settings in the misspelled section are not among
    // them, so they are expected to have no effect.
    config want = defaults();
    want.hb_port = 50100;
    want.interval = 30;
    strcpy(want.owner, "web team");
    want.ping_host_count = 2;
    strcpy(want.ping_hosts[0], "gateway.lan");
    strcpy(want.ping_hosts[1], "nas.lan");
    want.ping_count = 2;
    want.nagios_count = 2;
    strcpy(want.nagios_checks[0].name, "load");
    strcpy(want.nagios_checks[0].command, "check_load -w 5,4,3 -c 10,8,6");
    strcpy(want.nagios_checks[1].name, "users");
    strcpy(want.nagios_checks[1].command, "check_users -w 5 -c 10");
    // Index 0 is not written here because the defaults already hold "lo" there. As a list in the
    // file replaces the default, the file has to name "lo" itself for it to remain.
    want.skip_interface_count = 2;
    strcpy(want.skip_interfaces[1], "docker0");
    want.cpu_interval = 60;
    EXPECT_EQ(dump(got), dump(want));
    EXPECT_NE(log.find("loaded config from"), std::string::npos) << log;
}

}  // namespace
