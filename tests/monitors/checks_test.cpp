/*
 * Pins down how the output and exit status of check commands become key and value pairs in a
 * report. The parsing tests feed literal text or fixture files to the perf parser and to
 * checks_add, so no process runs; the checks_run tests start real shell commands and also cover
 * timeouts, a stop request and a full report. Results are compared as lists, so the order of the
 * pairs counts as much as their content. Each test builds its own record, and run_checks strips
 * the first and last pair of a report so that the expected lists hold only what the checks gave.
 */
#include "monitors/checks.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/files.h"
#include "support/monitor_config.h"
#include "support/records.h"

namespace {

// Parses text alone under the check name "c", so each resulting key is "c_" plus the label, with
// "_uom" added for a unit.
kv_list perf_pairs(const char* text) {
    auto msg = new_record();
    report_builder b(*msg);
    checks_parse_perf(b, "c", text);
    return pairs_of(*msg);
}

// Builds the pairs of one check from a state and output given by the caller. No command runs, and
// neither "plugin" nor "_timestamp" is in the result.
kv_list check_pairs(const char* name, int state, const std::string& output) {
    auto msg = new_record();
    report_builder b(*msg);
    checks_add(b, name, state, output.c_str());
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
    // The null takes the place of the stop event that stop_kills_the_running_check passes, so no
    // stop request can end this run early.
    child_set set(nullptr, 64);
    EXPECT_TRUE(checks_run(*msg, cfg, set));
    kv_list all = pairs_of(*msg);
    EXPECT_GE(all.size(), 2u);
    // A failed EXPECT does not leave the function. Without this return, an empty list would make
    // front() undefined, and a list of one pair would give a reversed range in the last line.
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

// A value is the longest run of digits, '.' and '-', and the rest up to a blank or ';' is the
// unit: "-1.5e3ms" gives -1.5 and "e3ms", and "+1" is all unit. At most four ';' fields after a
// value are skipped, so in "a=1;2;3;4;5;6 b=2" the next label is ";6 b", stored as "c__6 b". A
// quoted label must be followed directly by '=', or parsing resumes after the next blank:
// "'it''s'=1 b=2" yields only b. A tab does not separate items.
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
        {"'it''s'=1 b=2", {{"c_b", "2"}}},
        {"'q' a=1 'r'x b=2", {{"c_a", "1"}, {"c_b", "2"}}},
        {"v=+1", {{"c_v", ""}, {"c_v_uom", "+1"}}},
        {"v=1-2.3.", {{"c_v", "1-2.3."}}},
        {"a=1\tb=2", {{"c_a", "1"}, {"c_a_uom", "\tb=2"}}},
        {"  a=1  b=2  ", {{"c_a", "1"}, {"c_b", "2"}}},
        {"a=1;;;;", {{"c_a", "1"}}},
    };
    for (const auto& c : cases) EXPECT_EQ(perf_pairs(c.text), c.want) << c.text;
}

// Each piece has its own limit, and the characters beyond it must still be consumed. If they were
// not, the tail of a long value would be read as a unit or a label, and y=3 would not come out
// intact.
TEST(checks_parse_perf, oversized_pieces_are_cut_and_passed_whole) {
    std::string label(200, 'l');
    std::string value(100, '7');
    std::string unit(40, 'u');
    std::string text = label + "=1 x=" + value + unit + ";1;2 y=3";
    // The label is cut twice: first to 127 characters, then the key built from it, 129 with "c_",
    // is cut to 127 again. The stored key thus holds 125 of the 200 letters.
    std::string cut_label = "c_" + label.substr(0, 127);
    EXPECT_EQ(perf_pairs(text.c_str()), (kv_list{{cut_label.substr(0, 127), "1"},
                                                 {"c_x", value.substr(0, 63)},
                                                 {"c_x_uom", unit.substr(0, 15)},
                                                 {"c_y", "3"}}));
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

// The message ends at the first '|' or newline, and data is read only from the first line. The
// limit of 511 applies to the stored message, not to the search for '|': after 600 letters, a=1 is
// still found. A second '|' has no meaning of its own, so "1|b=2" is the value 1 with the unit
// "|b=2".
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
        {"second line ignored",
         2,
         "bad\nmore | b=2\n",
         {{"load_status", "CRITICAL"}, {"load_status_code", "2"}, {"load_output", "bad"}}},
        {"no output",
         3,
         "",
         {{"load_status", "UNKNOWN"}, {"load_status_code", "3"}, {"load_output", ""}}},
        {"space before '|' kept, nothing after it",
         0,
         "msg |",
         {{"load_status", "OK"}, {"load_status_code", "0"}, {"load_output", "msg "}}},
        {"carriage return kept",
         0,
         "msg\r\n",
         {{"load_status", "OK"}, {"load_status_code", "0"}, {"load_output", "msg\r"}}},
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
        // Names the row in a failure, since the outputs alone are hard to tell apart.
        SCOPED_TRACE(c.what);
        EXPECT_EQ(check_pairs("load", c.state, c.output), c.want);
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

// With no checks configured the record stays empty, without even the "plugin" pair, and the false
// result tells the caller that there is nothing to send.
TEST(checks_run, no_checks_sends_nothing) {
    config cfg = config_with_checks({});
    auto msg = new_record();
    child_set set;
    EXPECT_FALSE(checks_run(*msg, cfg, set));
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
    // Failures still give the three state pairs. Output written before a fatal signal is kept
    // along with its data, hence sig_k, and a program that does not exist yields UNKNOWN with an
    // empty message.
    EXPECT_EQ(run_checks(cfg), (kv_list{
                                   {"two_status", "OK"},
                                   {"two_status_code", "0"},
                                   {"two_output", "FIRST line "},
                                   {"two_first", "1"},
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
    // "exit 0" prints nothing, so each check costs exactly three pairs: status, code and an empty
    // output. All 22 would need 66.
    for (int i = 0; i < 22; ++i) checks.push_back({"k" + std::to_string(i), "exit 0"});
    auto msg = new_record();
    child_set set(nullptr, 64);
    ASSERT_TRUE(checks_run(*msg, config_with_checks(checks), set));
    // "plugin", 19 checks of three pairs and "_timestamp": with "name", "id"
    // and "time" that makes 62 of the 63 pairs a receiver keeps.
    EXPECT_EQ(checks_that_fit(), 19);
    // A twentieth check would bring the total to 65 with the three pairs added later, so it is
    // dropped whole.
    ASSERT_EQ(msg->count, 1 + 19 * 3 + 1);
    // The last pair of check k18 is at 1 + 18 * 3 + 2 = 57, which shows that the final check was
    // not cut in the middle.
    EXPECT_STREQ(msg->pairs[57].key, "k18_output");
    EXPECT_STREQ(msg->pairs[58].key, "_timestamp");
}

TEST(checks_run, stop_kills_the_running_check) {
    std::string pid_file = testing::TempDir() + "/checks_stop_pid";
    // A file from an earlier run would hand the loop below an old pid.
    std::remove(pid_file.c_str());
    // exec replaces the shell without changing its pid, so the number in the file is that of the
    // sleeping process itself.
    config cfg = config_with_checks({{"slow", "echo $$ > '" + pid_file + "'; exec sleep 300"}});
    auto msg = new_record();
    // Starts as true so that the false expected below can only come from checks_run.
    bool sent = true;
    stop_event stop;
    std::thread runner([&] {
        child_set set(&stop);
        sent = checks_run(*msg, cfg, set);
    });
    pid_t pid = 0;
    for (int i = 0; i < 500 && pid == 0; ++i) {
        std::ifstream f(pid_file);
        // The shell creates the file before echo writes to it, so an empty file is normal here and
        // means another try. The loop gives up after 500 waits of 10 ms, about 5 s.
        if (!(f >> pid)) pid = 0;
        if (pid == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Stop and join come before any assertion that can return, and even if no pid was seen.
    // Leaving the test with the thread still joinable would end the whole program, and the thread
    // also uses locals of this function.
    stop.request();
    runner.join();
    EXPECT_FALSE(sent);
    // Must hold before the kill below: kill(0, 0) addresses the caller's own process group and
    // would succeed.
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
    // kv_set writes to the record without going through the builder, so the room for "plugin" has
    // to be claimed here by hand.
    b.fits(1);
    kv_set(*msg, "plugin", "nagios_runner");
    std::string many = "OK|";
    for (int i = 0; i < 70; ++i) many += "v" + std::to_string(i) + "=" + std::to_string(i) + " ";
    checks_add(b, "big", 0, many.c_str());
    // Needs three pairs when none are left, so nothing of it is added, not even its status.
    checks_add(b, "next", 0, "OK");
    // "plugin", three state pairs and 55 values: with "_timestamp", name,
    // id and time, 63 pairs.
    ASSERT_EQ(msg->count, 1 + 3 + 55);
    EXPECT_STREQ(msg->pairs[58].key, "big_v54");
    // Index 0 counts whole checks left out, here "next". Index 1 counts values: 70 offered less 55
    // stored is 15.
    EXPECT_EQ(b.left_out(0), 1);
    EXPECT_EQ(b.left_out(1), 15);

    // A value with its unit is one unit: both go, or neither.
    report_builder b2(*msg, 1);
    while (b2.room() > 6) b2.fits(1);
    // Of the room of 6, the state takes three and a=1s two, which leaves one. b=2s needs two and
    // is left out; c=3 would fit but is left out too, because nothing is added after the first
    // value that was dropped.
    checks_add(b2, "u", 0, "OK|a=1s b=2s c=3");
    EXPECT_EQ(b2.left_out(1), 2);
    EXPECT_STREQ(msg->pairs[msg->count - 1].key, "u_a_uom");
}
