#include "monitors/checks.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/files.h"
#include "support/logged.h"
#include "support/monitor_config.h"
#include "support/records.h"
#include "support/run_job.h"

namespace {

kv_list perf_pairs(std::string_view text) {
    auto msg = new_record();
    report_builder b(*msg);
    check_warned warned;
    checks_parse_perf(b, {"c", "c", &warned}, text);
    return pairs_of(*msg);
}

// The pairs of one check as the report names it, its output read whole
// unless cut.
kv_list check_pairs(const char* name, int state, const std::string& output, bool cut = false) {
    auto cfg = std::make_unique<config>(default_config());
    add_check(*cfg, name, "true");
    check_key key;
    checks_keys(*cfg, std::span<check_key>(&key, 1));
    auto msg = new_record();
    report_builder b(*msg);
    check_warned warned;
    checks_add(b, {name, key.prefix, &warned}, state, output, cut);
    return pairs_of(*msg);
}

struct check_def {
    std::string name;
    std::string command;
};

// The checks keep the order of the list, which the expected pairs rely on. The timeout is in
// seconds and applies to each check on its own, not to the whole run.
config config_with_checks(const std::vector<check_def>& checks, int timeout_s = 30) {
    config cfg = default_config();
    cfg.nagios_timeout = timeout_s;
    for (const auto& c : checks) add_check(cfg, c.name, c.command);
    return cfg;
}

// Runs the checks; the report's pairs without "plugin" and "_timestamp".
kv_list run_checks(const config& cfg) {
    auto msg = new_record();
    child_set set(nullptr, 64);
    EXPECT_TRUE(run_job<checks_commands>(cfg, *msg, set));
    kv_list all = pairs_of(*msg);
    EXPECT_GE(all.size(), 2u);
    if (all.size() < 2) return all;
    EXPECT_EQ(all.front(), (std::pair<std::string, std::string>{"plugin", "nagios_runner"}));
    EXPECT_EQ(all.back().first, "_timestamp");
    return kv_list(all.begin() + 1, all.end() - 1);
}

// The quotes keep a fixture path with blanks in one shell word. The arguments are appended as they
// are, so a caller must quote them itself, as in "'half done | p=5'", where a bare '|' would start
// a pipeline.
std::string script(const std::string& name, const std::string& args = "") {
    return "sh '" + fixture_path("checks/" + name) + "'" + (args.empty() ? "" : " " + args);
}

}  // namespace

TEST(checks_parse_perf, performance_data_examples) {
    struct perf_case {
        const char* text;
        kv_list want;
    } cases[] = {
        {"load1=0.52;1.0;2.0;0;", {{"c_load1", "0.52"}}},
        {"time=0.012s;;;0.000000 size=512B;;;0",
         {{"c_time", "0.012"}, {"c_time_uom", "s"}, {"c_size", "512"}, {"c_size_uom", "B"}}},
        {"'free space'=45%;20;10", {{"c_free space", "45"}, {"c_free space_uom", "%"}}},
        {"users=3 'root'", {{"c_users", "3"}}},
        {"x=U", {{"c_x", ""}, {"c_x_uom", "U"}}},
        {"t=-1.5e3ms", {{"c_t", "-1.5"}, {"c_t_uom", "e3ms"}}},
        {"a=1;2;3;4;5;6 b=2", {{"c_a", "1"}, {"c__6 b", "2"}}},
        {"junk a=1", {{"c_junk a", "1"}}},
        {"a=1 'open", {{"c_a", "1"}}},
        {"=5", {{"c_", "5"}}},
        {"a=", {{"c_a", ""}}},
        // Beyond the examples: the edges of the same rules.
        {"", {}},
        {"   ", {}},
        {"no equals sign", {}},
        {"''=3", {{"c_", "3"}}},
        {"'it''s'=1 b=2", {{"c_it's", "1"}, {"c_b", "2"}}},
        {"'''=1 b=2", {}},
        {"'a'''=1 '''b'=2", {{"c_a'", "1"}, {"c_'b", "2"}}},
        {"'q' a=1 'r'x b=2", {{"c_a", "1"}, {"c_b", "2"}}},
        {"v=+1", {{"c_v", ""}, {"c_v_uom", "+1"}}},
        {"v=1-2.3.", {{"c_v", "1-2.3."}}},
        {"a=1\tb=2", {{"c_a", "1"}, {"c_a_uom", "\tb=2"}}},
        {"  a=1  b=2  ", {{"c_a", "1"}, {"c_b", "2"}}},
        {"a=1;;;;", {{"c_a", "1"}}},
    };
    for (const auto& c : cases) EXPECT_EQ(perf_pairs(c.text), c.want) << c.text;
}

TEST(checks_parse_perf, a_long_label_or_value_is_left_out_whole_and_said_once) {
    std::string label(64, 'l');
    std::string value(70, '7');
    std::string unit(40, 'u');
    std::string text = label + "=1 x=" + value + unit + ";1;2 '" + label + "'=2 y=3" + unit;
    auto msg = new_record();
    check_warned warned;
    std::string log = logged(LOG_LVL_WARN, [&] {
        for (int pass = 0; pass < 2; ++pass) {
            report_builder b(*msg);
            checks_parse_perf(b, {"c;1", "c_1", &warned}, text);
        }
    });
    // Neither is cut into another label or number; a long unit is cut.
    EXPECT_EQ(pairs_of(*msg), (kv_list{{"c_1_y", "3"}, {"c_1_y_uom", unit.substr(0, 15)}}));
    EXPECT_EQ(count_of(log, "check c;1: performance label longer than 63 characters left out\n"),
              1u)
        << log;
    EXPECT_EQ(count_of(log, "check c;1: performance value x longer than 63 characters left out\n"),
              1u)
        << log;
    EXPECT_EQ(count_of(log, "WARN"), 2u) << log;

    // 63 characters are a whole field.
    std::string fits = std::string(63, 'l') + "=" + std::string(63, '7');
    EXPECT_EQ(perf_pairs(fits), (kv_list{{"c_" + std::string(63, 'l'), std::string(63, '7')}}));
}

// The inputs are raw wait statuses: an exit code sits in the second byte, a signal number in the
// low seven bits, and 0x80 marks a core dump. Exit codes 0 to 2 map to themselves; higher codes,
// death by a signal and -1 all become 3.
TEST(checks_state, from_wait_status) {
    struct state_case {
        int status;
        int state;
    } cases[] = {
        {0 << 8, 0},   {1 << 8, 1},  {2 << 8, 2},         {3 << 8, 3}, {4 << 8, 3},
        {255 << 8, 3}, {SIGKILL, 3}, {SIGTERM | 0x80, 3}, {-1, 3},
    };
    for (const auto& c : cases) EXPECT_EQ(checks_state(c.status), c.state) << c.status;
    EXPECT_STREQ(checks_state_text(0), "OK");
    EXPECT_STREQ(checks_state_text(1), "WARNING");
    EXPECT_STREQ(checks_state_text(2), "CRITICAL");
    EXPECT_STREQ(checks_state_text(3), "UNKNOWN");
}

TEST(checks_add, first_line_gives_message_and_performance_data) {
    struct add_case {
        const char* what;
        int state;
        std::string output;
        kv_list want;
    } cases[] = {
        {"message only",
         1,
         "LOAD WARNING - high\n",
         {{"load_status", "WARNING"},
          {"load_status_code", "1"},
          {"load_output", "LOAD WARNING - high"}}},
        {"message and data",
         0,
         "fine|a=1s\n",
         {{"load_status", "OK"},
          {"load_status_code", "0"},
          {"load_output", "fine"},
          {"load_a", "1"},
          {"load_a_uom", "s"}}},
        {"later lines without '|' are long output",
         2,
         "bad\nmore b=2\n",
         {{"load_status", "CRITICAL"}, {"load_status_code", "2"}, {"load_output", "bad"}}},
        {"space before '|' kept, nothing after it",
         0,
         "msg |",
         {{"load_status", "OK"}, {"load_status_code", "0"}, {"load_output", "msg "}}},
        {"carriage return before the line end dropped",
         0,
         "msg\r\n",
         {{"load_status", "OK"}, {"load_status_code", "0"}, {"load_output", "msg"}}},
        {"carriage return inside the line kept",
         0,
         "m\rsg",
         {{"load_status", "OK"}, {"load_status_code", "0"}, {"load_output", "m\rsg"}}},
        {"only the first '|' splits",
         0,
         "m|a=1|b=2",
         {{"load_status", "OK"},
          {"load_status_code", "0"},
          {"load_output", "m"},
          {"load_a", "1"},
          {"load_a_uom", "|b=2"}}},
        {"message cut to 511",
         0,
         std::string(600, 'm') + "|a=1",
         {{"load_status", "OK"},
          {"load_status_code", "0"},
          {"load_output", std::string(511, 'm')},
          {"load_a", "1"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(check_pairs("load", c.state, c.output), c.want);
    }
}

// Performance data as the plug-in guidelines lay it out over several lines:
// after the first line's '|', then from the first '|' of the long output to
// the end of the output.
TEST(checks_add, long_output_carries_more_performance_data) {
    const kv_list head = {{"d_status", "OK"}, {"d_status_code", "0"}, {"d_output", "DISK OK"}};
    struct long_case {
        const char* what;
        std::string output;
        kv_list perf;
    } cases[] = {
        {"every line after the long output's '|', in order after the first line's",
         "DISK OK| /=2643MB;5948;5958;0;5968\n"
         "/ 15272 MB (77%);\n"
         "/boot 68 MB (69%); | /boot=68MB;88;93;0;98\n"
         "/home=69357MB;253404;253409;0;253414\n"
         "/var/log=818MB;970;975;0;980\n",
         {{"d_/", "2643"},
          {"d_/_uom", "MB"},
          {"d_/boot", "68"},
          {"d_/boot_uom", "MB"},
          {"d_/home", "69357"},
          {"d_/home_uom", "MB"},
          {"d_/var/log", "818"},
          {"d_/var/log_uom", "MB"}}},
        {"a first line without '|'", "DISK OK\nlong text | a=1\nb=2", {{"d_a", "1"}, {"d_b", "2"}}},
        {"a later '|' is text of the performance data",
         "DISK OK\n| a=1\nb=2 | c=3\n",
         {{"d_a", "1"}, {"d_b", "2"}, {"d_| c", "3"}}},
        {"CRLF line ends",
         "DISK OK|a=1c\r\nlong\r\n| b=2c\r\nc=3c\r\n",
         {{"d_a", "1"},
          {"d_a_uom", "c"},
          {"d_b", "2"},
          {"d_b_uom", "c"},
          {"d_c", "3"},
          {"d_c_uom", "c"}}},
        {"a quoted label ends with its line",
         "DISK OK|'open\n|'x y'=1 'split\nlabel'=2 z=3\n",
         {{"d_x y", "1"}, {"d_label'", "2"}, {"d_z", "3"}}},
        {"empty lines", "DISK OK\n\n|\n\na=1\n", {{"d_a", "1"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        kv_list want = head;
        want.insert(want.end(), c.perf.begin(), c.perf.end());
        EXPECT_EQ(check_pairs("d", 0, c.output), want);
    }
}

// Output cut at the buffer's end: its last piece may be part of a number.
TEST(checks_add, cut_output_leaves_its_last_piece_out) {
    struct cut_case {
        std::string output;
        kv_list perf;
    } cases[] = {
        {"OK|a=1 b=12", {{"c_a", "1"}}},
        {"OK|a=1 b=12 ", {{"c_a", "1"}, {"c_b", "12"}}},
        {"OK|a=1\nmore|b=2\nc=3", {{"c_a", "1"}, {"c_b", "2"}}},
        {"OK|a=12", {}},
    };
    for (const auto& c : cases) {
        kv_list want = {{"c_status", "OK"}, {"c_status_code", "0"}, {"c_output", "OK"}};
        want.insert(want.end(), c.perf.begin(), c.perf.end());
        EXPECT_EQ(check_pairs("c", 0, c.output, true), want) << c.output;
    }
}

// Values are copied as text, not converted, so 0.620 keeps its last zero. Thresholds and limits in
// the data leave no pairs.
TEST(checks_add, real_plugin_outputs) {
    EXPECT_EQ(check_pairs("load", 0, fixture_text("checks/check_load.txt")),
              (kv_list{{"load_status", "OK"},
                       {"load_status_code", "0"},
                       {"load_output", "LOAD OK - total load average: 0.62, 0.32, 0.12"},
                       {"load_load1", "0.620"},
                       {"load_load5", "0.320"},
                       {"load_load15", "0.120"}}));
    // The '=' in "inode=97%" belongs to the message and makes no pair. A '/' in a label goes into
    // the key unchanged, as in "disk_/dev/shm".
    EXPECT_EQ(check_pairs("disk", 0, fixture_text("checks/check_disk.txt")),
              (kv_list{{"disk_status", "OK"},
                       {"disk_status_code", "0"},
                       {"disk_output",
                        "DISK OK - free space: / 81762MiB (83% inode=97%), /dev/shm 24102MiB (100% "
                        "inode=99%),"},
                       {"disk_/", "17009999872"},
                       {"disk_/_uom", "B"},
                       {"disk_/dev/shm", "0"},
                       {"disk_/dev/shm_uom", "B"}}));
    EXPECT_EQ(check_pairs("users", 0, fixture_text("checks/check_users.txt")),
              (kv_list{{"users_status", "OK"},
                       {"users_status_code", "0"},
                       {"users_output", "USERS OK - 0 users currently logged in "},
                       {"users_users", "0"}}));
    EXPECT_EQ(check_pairs("procs", 0, fixture_text("checks/check_procs.txt")),
              (kv_list{{"procs_status", "OK"},
                       {"procs_status_code", "0"},
                       {"procs_output", "PROCS OK: 167 processes "},
                       {"procs_procs", "167"}}));
    // CRITICAL comes from the 2 passed in, not from the word in the text.
    EXPECT_EQ(check_pairs("swap", 2, fixture_text("checks/check_swap.txt")),
              (kv_list{{"swap_status", "CRITICAL"},
                       {"swap_status_code", "2"},
                       {"swap_output",
                        "SWAP CRITICAL - 0% free (0MB out of 0MB) - Swap is either disabled, not "
                        "present, or of zero size. "},
                       {"swap_swap", "0"},
                       {"swap_swap_uom", "B"}}));
}

TEST(checks_run, no_checks_sends_nothing) {
    config cfg = config_with_checks({});
    auto msg = new_record();
    child_set set;
    EXPECT_FALSE(run_job<checks_commands>(cfg, *msg, set));
    EXPECT_EQ(msg->count, 0);
}

// Codes 4 and 255 lie outside the four states and are reported as 3, while the code pair, which
// comes from the script's output, still shows the original number.
TEST(checks_run, exit_codes_give_states) {
    struct code_case {
        int code;
        const char* text;
        const char* state;
    } cases[] = {{0, "OK", "0"},      {1, "WARNING", "1"}, {2, "CRITICAL", "2"},
                 {3, "UNKNOWN", "3"}, {4, "UNKNOWN", "3"}, {255, "UNKNOWN", "3"}};
    std::vector<check_def> checks;
    kv_list want;
    for (const auto& c : cases) {
        std::string name = "e" + std::to_string(c.code);
        std::string code = std::to_string(c.code);
        checks.push_back({name, script("status.sh", code)});
        // Four pairs per check, appended in the order of the commands, so the final comparison
        // also fails if checks are reported out of order.
        want.insert(want.end(), {{name + "_status", c.text},
                                 {name + "_status_code", c.state},
                                 {name + "_output", "STATUS " + code + " "},
                                 {name + "_code", code}});
    }
    EXPECT_EQ(run_checks(config_with_checks(checks)), want);
}

TEST(checks_run, output_shapes_and_failures) {
    std::string long_line(5000, 'x');
    config cfg = config_with_checks({
        {"two", script("two_lines.sh")},
        {"empty", script("empty.sh")},
        {"sig", script("signal.sh")},
        {"long", script("long.sh")},
        {"missing", "/nonexistent/check_nothing"},
    });
    EXPECT_EQ(run_checks(cfg), (kv_list{
                                   {"two_status", "OK"},
                                   {"two_status_code", "0"},
                                   {"two_output", "FIRST line "},
                                   {"two_first", "1"},
                                   {"two_second", "2"},
                                   {"empty_status", "OK"},
                                   {"empty_status_code", "0"},
                                   {"empty_output", ""},
                                   {"sig_status", "UNKNOWN"},
                                   {"sig_status_code", "3"},
                                   {"sig_output", "about to be killed "},
                                   {"sig_k", "1"},
                                   // Its '|' lies past the 4095 bytes read.
                                   {"long_status", "UNKNOWN"},
                                   {"long_status_code", "3"},
                                   {"long_output", std::string(511, 'x')},
                                   {"missing_status", "UNKNOWN"},
                                   {"missing_status_code", "3"},
                                   {"missing_output", ""},
                               }));
}

TEST(checks_run, timeout_kills_the_check_and_the_run_goes_on) {
    config cfg = config_with_checks(
        {
            {"silent", script("sleep.sh")},
            {"talky", script("sleep.sh", "'half done | p=5'")},
            {"after", script("status.sh", "0")},
        },
        1);
    // The timeout text is used only where the check printed nothing. "talky" wrote its line before
    // sleeping, so its message and p=5 are kept, yet its state is UNKNOWN as well. "after" shows
    // that two timeouts in a row do not use up the time of later checks.
    EXPECT_EQ(run_checks(cfg), (kv_list{
                                   {"silent_status", "UNKNOWN"},
                                   {"silent_status_code", "3"},
                                   {"silent_output", "timed out after 1 s"},
                                   {"talky_status", "UNKNOWN"},
                                   {"talky_status_code", "3"},
                                   {"talky_output", "half done "},
                                   {"talky_p", "5"},
                                   {"after_status", "OK"},
                                   {"after_status_code", "0"},
                                   {"after_output", "STATUS 0 "},
                                   {"after_code", "0"},
                               }));
}

TEST(checks_run, a_full_report_keeps_whole_checks_and_room_for_the_trailer) {
    std::vector<check_def> checks;
    for (int i = 0; i < 22; ++i) checks.push_back({"k" + std::to_string(i), "exit 0"});
    auto msg = new_record();
    child_set set(nullptr, 64);
    ASSERT_TRUE(run_job<checks_commands>(config_with_checks(checks), *msg, set));
    // "plugin", 19 checks of three pairs and "_timestamp": with "name", "id"
    // and "time" that makes 62 of the 63 pairs a receiver keeps.
    EXPECT_EQ(checks_that_fit(), 19);
    ASSERT_EQ(msg->count, 1 + 19 * 3 + 1);
    EXPECT_STREQ(msg->pairs[57].key, "k18_output");
    EXPECT_STREQ(msg->pairs[58].key, "_timestamp");
}

TEST(checks_run, stop_kills_the_running_check) {
    std::string pid_file = testing::TempDir() + "/checks_stop_pid";
    std::remove(pid_file.c_str());
    config cfg = config_with_checks({{"slow", "echo $$ > '" + pid_file + "'; exec sleep 300"}});
    auto msg = new_record();
    bool sent = true;
    stop_event stop;
    std::thread runner([&] {
        child_set set(&stop);
        sent = run_job<checks_commands>(cfg, *msg, set);
    });
    pid_t pid = 0;
    for (int i = 0; i < 500 && pid == 0; ++i) {
        std::ifstream f(pid_file);
        if (!(f >> pid)) pid = 0;
        if (pid == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    stop.request();
    runner.join();
    EXPECT_FALSE(sent);
    ASSERT_GT(pid, 0);
    // Reaped by the helper: the pid is no child of ours any more.
    EXPECT_EQ(kill(pid, 0), -1);
}

// In keys both ';' and '=' become '_', whether they come from the check's name or from a label:
// "x;id=9" with the label "t;x=2" gives "x_id_9_t_x_2". In the message only ';' is replaced, by
// ',', and '=' stays.
TEST(checks_add, outside_text_cannot_add_pairs) {
    struct spoof_case {
        const char* name;
        const char* output;
        kv_list want;
    } cases[] = {
        {"c",
         "OK; name=spoofed|a;b=1",
         {{"c_status", "OK"},
          {"c_status_code", "0"},
          {"c_output", "OK, name=spoofed"},
          {"c_a_b", "1"}}},
        {"x;id=9",
         "fine|'t;x=2'=3;4;5 u=7s;;",
         {{"x_id_9_status", "OK"},
          {"x_id_9_status_code", "0"},
          {"x_id_9_output", "fine"},
          {"x_id_9_t_x_2", "3"},
          {"x_id_9_u", "7"},
          {"x_id_9_u_uom", "s"}}},
    };
    for (const auto& c : cases) EXPECT_EQ(check_pairs(c.name, 0, c.output), c.want) << c.output;
}

TEST(checks_add, a_full_report_keeps_whole_values_and_no_later_check) {
    auto msg = new_record();
    report_builder b(*msg, 1);
    b.fits(1);
    kv_set(*msg, "plugin", "nagios_runner");
    std::string many = "OK|";
    for (int i = 0; i < 70; ++i) many += "v" + std::to_string(i) + "=" + std::to_string(i) + " ";
    check_warned warned;
    checks_add(b, {"big", "big", &warned}, 0, many, false);
    checks_add(b, {"next", "next", &warned}, 0, "OK", false);
    // "plugin", three state pairs and 55 values: with "_timestamp", name,
    // id and time, 63 pairs.
    ASSERT_EQ(msg->count, 1 + 3 + 55);
    EXPECT_STREQ(msg->pairs[58].key, "big_v54");
    EXPECT_EQ(b.left_out(0), 1);
    EXPECT_EQ(b.left_out(1), 15);

    // A value with its unit is one unit: both go, or neither.
    report_builder b2(*msg, 1);
    while (b2.room() > 6) b2.fits(1);
    checks_add(b2, {"u", "u", &warned}, 0, "OK|a=1s b=2s c=3", false);
    EXPECT_EQ(b2.left_out(1), 2);
    EXPECT_STREQ(msg->pairs[msg->count - 1].key, "u_a_uom");
}

TEST(checks_keys, checks_that_would_share_a_key_get_suffixes_in_order) {
    struct keys_case {
        std::vector<std::string> names;
        std::vector<std::string> prefixes;
    } cases[] = {
        {{"a;b", "a_b"}, {"a_b", "a_b_2"}},
        {{"a", "a", "a"}, {"a", "a_2", "a_3"}},
        // A suffix that is a configured name is skipped, wherever that stands.
        {{"x", "x", "x_2"}, {"x", "x_3", "x_2"}},
        {{"x=", "x;", "x__2"}, {"x_", "x__3", "x__2"}},
        {{"p=1", "p;1", "p_1", "p_1_2"}, {"p_1", "p_1_3", "p_1_4", "p_1_2"}},
        {{"", ""}, {"", "_2"}},
        {{"load", "disk"}, {"load", "disk"}},
    };
    for (const auto& c : cases) {
        config cfg = default_config();
        for (const auto& n : c.names) add_check(cfg, n, "true");
        check_key keys[CFG_MAX_CHECKS];
        checks_keys(cfg, keys);
        std::vector<std::string> got;
        for (size_t i = 0; i < c.names.size(); ++i) got.push_back(keys[i].prefix);
        EXPECT_EQ(got, c.prefixes) << c.names[0] << " " << c.names[1];
    }

    // 32 checks of one name: every one gets a key of its own.
    config cfg = default_config();
    for (int i = 0; i < CFG_MAX_CHECKS; ++i) add_check(cfg, "same", "true");
    check_key keys[CFG_MAX_CHECKS];
    EXPECT_EQ(checks_keys(cfg, keys), CFG_MAX_CHECKS - 1);
    std::set<std::string> unique;
    for (const check_key& k : keys) unique.insert(k.prefix);
    EXPECT_EQ(unique.size(), static_cast<size_t>(CFG_MAX_CHECKS));
    EXPECT_STREQ(keys[31].prefix, "same_32");
}

TEST(checks_run, checks_sharing_a_key_report_apart_with_one_warn_at_start) {
    config cfg = config_with_checks(
        {{"a;b", "echo 'FIRST OK|v=1'"}, {"a_b", "echo 'SECOND CRITICAL|v=2'; exit 2"}});
    std::string log = logged(LOG_LVL_WARN, [&] { monitors_check_config(cfg); });
    EXPECT_EQ(log.substr(log.find("WARN")),
              "WARN: nagios_runner: checks \"a;b\" and \"a_b\" share the key a_b; the second "
              "reports as a_b_2\n");
    EXPECT_EQ(run_checks(cfg), (kv_list{{"a_b_status", "OK"},
                                        {"a_b_status_code", "0"},
                                        {"a_b_output", "FIRST OK"},
                                        {"a_b_v", "1"},
                                        {"a_b_2_status", "CRITICAL"},
                                        {"a_b_2_status_code", "2"},
                                        {"a_b_2_output", "SECOND CRITICAL"},
                                        {"a_b_2_v", "2"}}));
}

// A real plug-in that prints its performance data on a later line:
// check_smtp against a port that is bound and never listens (so nothing else
// can take it) says why on its first line and gives the time after a '|' on
// the second.
TEST(checks_run, a_real_plugin_s_later_line_performance_data_is_read) {
    const char* plugin = "/usr/lib/nagios/plugins/check_smtp";
    if (access(plugin, X_OK) != 0) GTEST_SKIP() << plugin << " is not installed";
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof at;
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
    ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&at), &len), 0);
    std::string port = std::to_string(ntohs(at.sin_port));
    kv_list got = run_checks(
        config_with_checks({{"smtp", std::string(plugin) + " -H 127.0.0.1 -p " + port}}));
    close(fd);
    ASSERT_EQ(got.size(), 5u) << testing::PrintToString(got);
    EXPECT_EQ(got[0], (std::pair<std::string, std::string>{"smtp_status", "CRITICAL"}));
    EXPECT_EQ(got[1], (std::pair<std::string, std::string>{"smtp_status_code", "2"}));
    EXPECT_EQ(got[2].second,
              "connect to address 127.0.0.1 and port " + port + ": Connection refused");
    EXPECT_EQ(got[3].first, "smtp_time");
    EXPECT_EQ(got[3].second.find_first_not_of("0123456789."), std::string::npos) << got[3].second;
    EXPECT_EQ(got[4], (std::pair<std::string, std::string>{"smtp_time_uom", "s"}));
}
