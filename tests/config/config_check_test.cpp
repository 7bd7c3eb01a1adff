// zeb -t over the real binary: each configuration with its findings (line,
// column, text), closing line and exit status.
#include "config/config_check.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <string>
#include <vector>

#include "config/config.h"
#include "monitors/checks.h"
#include "monitors/ping/ping_report.h"
#include "support/agent_run.h"
#include "support/fake_server.h"

namespace {

// Ends in a slash because the tests append the bare file name to it.
const std::string k_dir = ZEB_FIXTURES "/config/check/";

// The outcome of one run as the tests compare it. The lines keep their order of printing, since
// the order of the findings is part of what is expected.
struct check_output {
    int code = -2;
    std::vector<std::string> lines;  // the lines about the file, its path taken off
    std::string err;                 // all of standard error
};

// Runs zeb with args and keeps the lines that begin with "<shown>:".
check_output run_check(const std::vector<std::string>& args, const std::string& shown,
                       const std::vector<std::string>& env = {"PATH=/usr/bin:/bin"}) {
    // The run goes to its end before its output is split, so the exit status and the text belong
    // to the same finished process.
    run_result r = run_to_end(args, env);
    check_output out;
    out.code = r.code;
    out.err = r.err;
    size_t pos = 0;
    while (pos < out.err.size()) {
        size_t nl = out.err.find('\n', pos);
        // A last line without a line break still counts: it is taken to end at the end of the
        // text, and pos then moves past the size, which ends the loop.
        if (nl == std::string::npos) nl = out.err.size();
        std::string line = out.err.substr(pos, nl - pos);
        // rfind with position 0 matches at the start alone, so a path in the middle of a log line
        // does not count. The path and its colon go, but the blank after the colon stays, which is
        // why closing lines are expected as " ok" or " 1 problem" with a leading blank.
        if (line.rfind(shown + ":", 0) == 0) out.lines.push_back(line.substr(shown.size() + 1));
        pos = nl + 1;
    }
    return out;
}

// Turns the lines into one text so that a single comparison covers their number, order and
// wording, and a failure prints both lists whole.
std::string joined(const std::vector<std::string>& lines) {
    std::string out;
    for (const auto& l : lines) out += l + "\n";
    return out;
}

// One fixture with its complete expected report. Since the lists are compared whole, a finding
// that is missing, extra or out of order fails the case.
struct check_case {
    const char* file;
    std::vector<std::string> lines;  // "L:C: text", then " <closing>"
    int code;
};

const check_case k_cases[] = {
    {"unknown_keys.json",
     {"3:5: unknown key \"intervall\" (did you mean \"interval\"?)",
      "7:13: unknown key \"intervall\" in \"cpu_monitor\" (did you mean \"interval\"?)",
      "8:13: unknown key \"colour\" in \"cpu_monitor\"",
      "10:9: unknown key \"ping_monitr\" in \"plugins\" (did you mean \"ping_monitor\"?)",
      "12:26: nagios_runner.commands[1] has no \"command\"; the entry is skipped",
      "12:43: unknown key \"comand\" in \"nagios_runner.commands[1]\" (did you mean "
      "\"command\"?)",
      "12:61: unknown key \"Command\" in \"nagios_runner.commands[1]\" (did you mean "
      "\"command\"?)",
      " 7 problems"},
     1},
    {"kinds.json",
     {"2:16: hb_port is a string; 50003 is used", "3:14: owner is a number; the empty text is used",
      "4:17: interval is null; 10 is used", "5:24: server_commands is a string; 0 is used",
      "6:20: cpu_monitor is a string; the section is ignored",
      "7:31: ping_monitor.hosts is a string; it is ignored",
      "8:32: disk_monitor.mounts is an object; it is ignored",
      "9:35: nagios_runner.commands is an object; it is ignored",
      "10:37: network_monitor.interval is an array; 300 is used",
      "10:62: network_monitor.skip_interfaces is a string; it is ignored",
      "11:25: resolve_interval is a string; 300 is used", " 11 problems"},
     1},
    {"plugins_not_object.json",
     {"2:16: plugins is an array; no section applies",
      "3:5: section \"cpu_monitor\" is ignored: sections are read from \"plugins\"", " 2 problems"},
     1},
    {"numbers.json",
     {"2:16: hb_port 70000 is out of range (1-65535); 50003 is used",
      "3:17: interval 2.9 is not a whole number; 2 is used",
      "4:24: command_timeout 5000000000 does not fit in 32 bits; 705032704 is used",
      "5:31: ping_monitor.count 0 counts as 1", "5:45: ping_monitor.timeout 0 counts as 5",
      "5:60: note: ping_monitor.interval is a boolean; 1 is used",
      "6:33: disk_monitor.timeout -5 counts as 30", "7:35: nagios_runner.parallel 0 counts as 4",
      "7:49: nagios_runner.timeout -0.5 is not a whole number; 0 is used", " 8 problems, 1 note"},
     1},
    {"port_zero.json",
     {"1:13: hb_port 0 is out of range (1-65535); 50003 is used", " 1 problem"},
     1},
    {"shadowed.json",
     {"3:41: duplicate key \"interval\" in \"cpu_monitor\"; the first one is used",
      "5:5: section \"cpu_monitor\" is ignored: sections are read from \"plugins\"",
      "6:5: duplicate key \"plugins\"; the first one is used", " 3 problems"},
     1},
    {"comment.json",
     {"3:5: reading stopped here; the rest of the file is ignored: // heartbeats every 5 s",
      " 1 problem"},
     1},
    {"trailing_text.json",
     {"1:17: reading stopped here; the rest of the file is ignored: {\"hb_port\": 50004}",
      " 1 problem"},
     1},
    {"commands.json",
     {"4:44: nagios_runner.commands[1].command: \"/nonexistent/check_x\" does not exist",
      "5:42: nagios_runner.commands[2].command: \"/etc/passwd\" is not executable",
      "6:40: nagios_runner.commands[3].command: \"/usr\" is a directory",
      "7:41: nagios_runner.commands[4].command: \"check_not_installed_anywhere\" is not found "
      "in PATH",
      "15:42: nagios_runner.commands[12].command: the command is empty",
      "16:13: nagios_runner.commands[13] has no \"command\"; the entry is skipped",
      "16:33: unknown key \"comand\" in \"nagios_runner.commands[13]\" (did you mean "
      "\"command\"?)",
      "17:13: nagios_runner.commands[14] is a string, not an object; the entry is skipped",
      " 8 problems"},
     1},
    {"notes.json",
     {"1:1: note: object not closed before the end of the file", "3:5: note: missing comma",
      "3:15: note: missing colon", "5:35: note: trailing comma", "6:36: note: missing comma",
      "6:39: note: trailing comma", "7:21: note: object not closed before the end of the file",
      "7:32: note: array not closed before the end of the file", " ok, 8 notes"},
     0},
    {"cut_short.json",
     {"1:1: note: object not closed before the end of the file",
      "3:14: note: string not closed before the end of the file", " ok, 2 notes"},
     0},
    {"lost_text.json",
     {"1:1: note: object not closed before the end of the file",
      "2:37: unrecognised text skipped: xyz",
      "3:5: key \"owner\" has no value that can be read; it is ignored", " 2 problems, 1 note"},
     1},
    {"byte_order_mark.json",
     {"1:1: a UTF-8 byte-order mark stands before the object, so none is read; defaults apply",
      " 1 problem"},
     1},
    {"shared_keys.json",
     {"4:5: nagios_runner.commands[2]: checks \"a;b\" and \"a_b\" share the key a_b; the second "
      "reports as a_b_2",
      "6:5: nagios_runner.commands[4]: checks \"x\" and \"x\" share the key x; the second "
      "reports as x_3",
      " 2 problems"},
     1},
    {"array.json", {"1:1: the file does not hold a JSON object; defaults apply", " 1 problem"}, 1},
    {"empty.json", {"1:1: the file does not hold a JSON object; defaults apply", " 1 problem"}, 1},
};

TEST(config_check, fixtures_give_their_findings) {
    // These are EXPECT checks, so one failing fixture does not hide the results of those after it;
    // the file name in the message tells which one it was.
    for (const check_case& c : k_cases) {
        std::string path = k_dir + c.file;
        check_output out = run_check({"-t", "-c", path}, path);
        EXPECT_EQ(out.code, c.code) << c.file << "\n" << out.err;
        EXPECT_EQ(joined(out.lines), joined(c.lines)) << c.file;
    }
}

TEST(config_check, shipped_example_is_ok) {
    std::string path = ZEB_SOURCE_DIR "/examples/zeb.json";
    check_output out = run_check({"-t", "-c", path}, path);
    EXPECT_EQ(out.code, 0) << out.err;
    // The bare " ok" also rules out notes, because a report with notes would end in " ok, 2 notes"
    // or the like.
    EXPECT_EQ(joined(out.lines), " ok\n");
}

// Lists longer than their room and reports that cannot hold every entry,
// laid out one entry a line so that each finding's line tells the entry.
TEST(config_check, capacities_and_the_pair_budget) {
    std::string text = "{\n\"ping_monitor\": {\"hosts\": [\n";  // host i on line 2 + i
    // Entry 2 is a number and is skipped, entry 3 is too long and is cut but still taken. The 32
    // places therefore go to entries 1 and 3 to 33, and entries 34 and 35 find the list full.
    for (int i = 1; i <= 35; i++) {
        std::string host = i == 2   ? "7"
                           : i == 3 ? "\"" + std::string(300, 'h') + "\""
                                    : "\"h" + std::to_string(i) + "\"";
        // The last entry gets no comma, since a trailing comma would add a note of its own to the
        // report.
        text += host + (i < 35 ? ",\n" : "\n");
    }
    text += "]},\n\"nagios_runner\": {\"commands\": [\n";  // check i on line 39 + i
    for (int i = 1; i <= 25; i++)
        text += "{\"name\": \"c" + std::to_string(i) + "\", \"command\": \"true\"}" +
                (i < 25 ? ",\n" : "\n");
    text += "]},\n\"network_monitor\": {\"skip_interfaces\": [\n";  // name i on line 66 + i
    for (int i = 1; i <= 17; i++)
        text += "\"veth" + std::to_string(i) + "*\"" + (i < 17 ? ",\n" : "\n");
    text += "]},\n\"server_commands\": [\"uptime\", 1, \"" + std::string(600, 'x') + "\"]\n}\n";
    std::string path = write_temp_file("zeb.json", text);

    // How much fits in a report is asked from the code that builds the reports, so the expected
    // lines follow when its size changes.
    int hosts_fit = ping_hosts_that_fit();
    int checks_fit = checks_that_fit();
    ASSERT_LT(hosts_fit, 31);
    ASSERT_LT(checks_fit, 25);
    // The hosts taken are 1 and 3 to 33, so host number k (from 1) is entry
    // k + 1 from the second on.
    int left_line = 2 + (hosts_fit + 1) + 1;
    std::vector<std::string> want = {
        "4:1: ping_monitor.hosts[2] is a number, not a string; the entry is skipped",
        "5:1: ping_monitor.hosts[3] is longer than 255 characters; it is cut",
        std::to_string(left_line) + ":1: ping_monitor.hosts: 32 hosts configured, " +
            std::to_string(hosts_fit) + " fit in one report; hosts " +
            std::to_string(hosts_fit + 1) + " to 32 are left out",
        "36:1: ping_monitor.hosts is full with 32 entries; entries 34 to 35 are ignored",
        std::to_string(39 + checks_fit + 1) + ":1: nagios_runner.commands: 25 checks configured, " +
            std::to_string(checks_fit) + " fit in one report; checks " +
            std::to_string(checks_fit + 1) + " to 25 are left out",
        "83:1: network_monitor.skip_interfaces is full with 16 entries; entry 17 is ignored",
        "85:31: server_commands[2] is a number, not a string; the entry is skipped",
        "85:34: server_commands[3] is longer than 511 characters; it is left out",
        " 8 problems"};
    check_output out = run_check({"-t", "-c", path}, path);
    EXPECT_EQ(out.code, 1) << out.err;
    EXPECT_EQ(joined(out.lines), joined(want));
}

// Only the first value too deep to read is named, not what the reader makes
// of the text behind it.
TEST(config_check, nesting_too_deep) {
    std::string deep;
    for (int i = 0; i < 300; i++) deep += "[";
    std::string path = write_temp_file("zeb.json", "{\"interval\": 5,\n\"_x\": " + deep + "}");
    check_output out = run_check({"-t", "-c", path}, path);
    EXPECT_EQ(out.code, 1) << out.err;
    EXPECT_EQ(joined(out.lines),
              "2:262: nested deeper than 256 levels; the value is ignored\n 1 problem\n");
}

TEST(config_check, files_that_cannot_be_read) {
    // The default path in an empty home: nothing to check, nothing wrong.
    std::string home = temp_dir();
    // HOME is the sole variable handed to these runs, so the default path lies in the fresh
    // directory and a configuration of whoever runs the tests cannot get in.
    std::string shown = home + "/.zeb.json";
    check_output out = run_check({"-t"}, shown, {"HOME=" + home});
    EXPECT_EQ(out.code, 0) << out.err;
    EXPECT_EQ(joined(out.lines), " no configuration file; defaults apply\n");

    // The default path holding a file: checked like one named by -c.
    FILE* f = fopen(shown.c_str(), "w");
    // Stops here if the file cannot be made, as writing through a null stream would bring down the
    // whole test program.
    ASSERT_NE(f, nullptr);
    fputs("{\"intervall\": 5}", f);
    fclose(f);
    // The same command and home as before; the one difference is that the file now exists, so the
    // change from status 0 to 1 comes from its contents.
    out = run_check({"-t"}, shown, {"HOME=" + home});
    EXPECT_EQ(out.code, 1) << out.err;
    EXPECT_EQ(joined(out.lines),
              "1:2: unknown key \"intervall\" (did you mean \"interval\"?)\n 1 problem\n");

    // A file named by -c must be there.
    struct {
        std::string path;
        std::string why;
    } named[] = {{home + "/absent.json", "No such file or directory"}, {home, "it is a directory"}};
    // No place in the file can be given here, so the text follows the path directly without line
    // and column. An absent file is a problem when named by -c, but not when it is the default
    // path.
    for (const auto& n : named) {
        out = run_check({"-t", "-c", n.path}, n.path);
        EXPECT_EQ(out.code, 1) << out.err;
        EXPECT_EQ(joined(out.lines),
                  " cannot read the file: " + n.why + "; defaults apply\n 1 problem\n");
    }
}

// -x logs the effective settings as at start; hosts may be given; nothing
// goes out on the network.
TEST(config_check, debug_settings_hosts_and_silence) {
    // The server listens on the port that the configuration names and on the address given as
    // host, so a packet sent by the check would arrive here.
    fake_server srv("127.0.0.1");
    std::string path =
        write_temp_file("zeb.json", "{\"hb_port\": " + std::to_string(srv.port()) +
                                        ", \"ping_monitor\": {\"hosts\": [\"127.0.0.1\"]}}");
    check_output out = run_check({"-x", "-t", "-c", path, "127.0.0.1"}, path);
    EXPECT_EQ(out.code, 0) << out.err;
    // The debug lines go to standard error too, but do not begin with the path, so they are not
    // among these lines and are looked up in the full text below.
    EXPECT_EQ(joined(out.lines), " ok\n");
    EXPECT_NE(out.err.find("DEBUG: config hb_port=" + std::to_string(srv.port())),
              std::string::npos)
        << out.err;
    EXPECT_NE(out.err.find("config ping_hosts (1): \"127.0.0.1\""), std::string::npos);
    // The closing line comes last.
    EXPECT_EQ(out.err.substr(out.err.size() - (path.size() + 5)), path + ": ok\n");
    // An absence can be judged only after some time: 0.3 seconds let a packet already on its way
    // arrive before the count is taken.
    usleep(300000);
    EXPECT_EQ(srv.packets().size(), 0u);
}

// skip_mounts is a list of patterns like skip_interfaces: -t judges its
// entries, -x shows what the agent takes.
TEST(config_check, skip_mounts_entries) {
    std::string path =
        write_temp_file("zeb.json", "{\"disk_monitor\": {\"skip_mounts\": [\"/run/*\", 4, \"/" +
                                        std::string(300, 'p') + "\"]}}");
    check_output out = run_check({"-x", "-t", "-c", path}, path);
    EXPECT_EQ(out.code, 1) << out.err;
    EXPECT_EQ(joined(out.lines),
              "1:45: disk_monitor.skip_mounts[2] is a number, not a string; the entry is skipped\n"
              "1:48: disk_monitor.skip_mounts[3] is longer than 255 characters; it is cut\n"
              " 2 problems\n");
    EXPECT_NE(
        out.err.find("config disk_skip_mounts (2): \"/run/*\" \"/" + std::string(254, 'p') + "\""),
        std::string::npos)
        << out.err;
    path = write_temp_file("zeb.json", "{\"disk_monitor\": {\"skip_mounts\": \"/run/*\"}}");
    out = run_check({"-t", "-c", path}, path);
    EXPECT_EQ(joined(out.lines),
              "1:34: disk_monitor.skip_mounts is a string; it is ignored\n 1 problem\n");
}

TEST(config_check, refuses_daemon_and_message) {
    // The options are given in different orders and some cases lack a host. The wording stays the
    // same in each: -t or -T is named first, and the conflict is reported rather than the missing
    // host.
    struct {
        std::vector<std::string> args;
        std::string err;
    } cases[] = {
        {{"-t", "-d", "127.0.0.1"}, "error: -t cannot be used with -d\n"},
        {{"-m", "hello", "-t"}, "error: -t cannot be used with -m\n"},
        {{"-T", "-d"}, "error: -T cannot be used with -d\n"},
        {{"-T", "-m", "x", "127.0.0.1"}, "error: -T cannot be used with -m\n"},
        {{"-t", "-T"}, "error: -t and -T cannot be used together\n"},
    };
    for (const auto& c : cases) {
        agent_process zeb(c.args);
        // The exit is awaited before the text is read, so that the message is complete. The
        // comparison covers all of standard error, which means that nothing else may be printed.
        ASSERT_TRUE(ends_with_status(zeb, 1, 5000));
        EXPECT_EQ(zeb.stderr_text(), c.err);
    }
}

// The check's record is the agent's record: both come from the same reader
// and overlay, whatever the file holds.
TEST(config_check, settings_are_what_the_agent_loads) {
    for (const check_case& c : k_cases) {
        std::string path = k_dir + c.file;
        // The memcmp below looks at each byte, including padding and what lies behind the end of a
        // text. The record is therefore value-initialised rather than left with whatever the
        // memory held.
        auto loaded = std::make_unique<config>();
        // Defaults come first because config_load overlays what the file sets and leaves the other
        // fields as they are.
        config_defaults(loaded.get());
        config_load(loaded.get(), path.c_str());
        // A new check for each fixture, so nothing read from one file can carry over to the next.
        config_check check;
        check.read(path.c_str(), true);
        EXPECT_EQ(memcmp(loaded.get(), &check.settings(), sizeof(config)), 0) << c.file;
    }
}

}  // namespace
