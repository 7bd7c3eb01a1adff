// Signed packets through the real agent: what it sends is checked by the
// Python tool (its own hmac and zlib), what it receives is signed by it, and
// every packet that fails is dropped before it is acted on.
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "support/agent_run.h"
#include "support/auth_keys.h"
#include "support/fake_server.h"
#include "support/logged.h"
#include "support/namespaces.h"

namespace {

std::string auth_config(int port, const std::string& key_path, const std::string& more = "") {
    return agent_config(port, 1, ", \"auth_key_file\": \"" + key_path + "\"" + more);
}

bool is_reply(const received_packet& p) {
    return p.type == "HTB" && p.get("service") == "command";
}

std::vector<std::string> replies(const fake_server& server) {
    std::vector<std::string> out;
    for (const auto& p : server.matching(is_reply)) out.push_back(p.get("msg"));
    return out;
}

void send_frame(fake_server& server, const received_packet& to, const std::string& frame) {
    server.send_raw(frame.data(), frame.size(), to.from, to.from_len);
}

// An agent with a key of its own, at -v, its fake server and its first
// heartbeat to answer; stranger holds a key the agent does not know.
struct keyed_agent {
    std::string keys = key_file({new_key()});
    std::string stranger = key_file({new_key()});
    fake_server server;
    agent_process agent{
        std::vector<std::string>{"-c", auth_config(server.port(), keys), "-v", "127.0.0.1"}};
    std::optional<received_packet> hb = server.wait_for(is_heartbeat, 5000);
};

}  // namespace

// Boot notice, system information, monitor reports, heartbeats, a command
// reply, the shutdown notice and a one-shot message: each ends with a "mac"
// that Python's own hmac accepts under the first key.
TEST(agent_auth, every_packet_kind_is_signed_under_the_first_key) {
    std::string first = new_key(), second = new_key();
    std::string keys = key_file({first, second});
    std::string first_only = key_file({first});
    fake_server server;
    std::string cfg = auth_config(server.port(), keys, monitors_every(3600));
    agent_process agent({"-b", "-c", cfg, "127.0.0.1"});
    auto hb = server.wait_for(is_heartbeat, 5000);
    ASSERT_TRUE(hb.has_value()) << agent.stderr_text();
    send_frame(server, *hb,
               py_signed_frame(keys, "CMD", "cmd=echo signed;time=" + auth_time_text()));
    ASSERT_TRUE(server.wait_matching(is_reply, 1, 5000)) << agent.stderr_text();
    EXPECT_EQ(replies(server), std::vector<std::string>{"signed\n"});
    for (const char* plugin : {"os_info", "cpu_monitor", "memory_monitor", "network_monitor"})
        EXPECT_TRUE(server.wait_reports(plugin, 1, 5000)) << plugin;
    ASSERT_TRUE(exits_0_after(agent, SIGTERM));
    ASSERT_TRUE(server.wait_for(is_shutdown, 3000).has_value());

    fake_server once;
    run_result r = run_to_end({"-m", "hello", "-c", auth_config(once.port(), keys), "127.0.0.1"});
    ASSERT_EQ(r.code, 0) << r.err;
    ASSERT_TRUE(once.wait_count(1, 3000));

    std::vector<received_packet> packets = server.packets();
    for (const auto& p : once.packets()) packets.push_back(p);
    std::vector<std::string> frames;
    for (const auto& p : packets) {
        frames.push_back(p.raw);
        ASSERT_FALSE(p.pairs.empty());
        EXPECT_EQ(p.pairs.back().first, "mac") << p.type << " " << p.plugin();
    }
    std::vector<std::string> verdicts = py_verdicts(first_only, frames);
    ASSERT_EQ(verdicts.size(), frames.size());
    for (size_t i = 0; i < frames.size(); i++)
        EXPECT_EQ(verdicts[i], "ok") << packets[i].type << " " << packets[i].plugin();
    // The second key is accepted, never used to sign.
    EXPECT_EQ(py_verdicts(key_file({second}), {frames[0]}),
              std::vector<std::string>{"bad signature"});
}

// Each kind of bad "CMD" is dropped with its WARN, once a minute at most,
// and never runs; a signed one sent after it is answered.
TEST(agent_auth, bad_commands_are_ignored_with_their_warning) {
    std::string keys = key_file({new_key()});
    std::string stranger = key_file({new_key()});
    struct command_case {
        const char* name;
        std::function<std::string()> frame;
        const char* warn;
    };
    // One frame, kept: sent again, it is a replay.
    std::string once;
    const command_case cases[] = {
        {"unsigned",
         [] {
             return fake_encode("CMD", {{"cmd", "echo bad"}, {"time", auth_time_text()}});
         },
         "WARN: CMD ignored: no valid signature"},
        {"forged",
         [&] { return py_signed_frame(stranger, "CMD", "cmd=echo bad;time=" + auth_time_text()); },
         "WARN: CMD ignored: no valid signature"},
        {"no time", [&] { return py_signed_frame(keys, "CMD", "cmd=echo bad"); },
         "WARN: CMD ignored: no valid time"},
        {"120 s old",
         [&] {
             return py_signed_frame(keys, "CMD", "cmd=echo bad;time=" + auth_time_text(-120.3));
         },
         "WARN: CMD ignored: time differs by 120 s"},
        {"replayed",
         [&] {
             if (once.empty())
                 once = py_signed_frame(keys, "CMD", "cmd=echo first;time=" + auth_time_text());
             return once;
         },
         "WARN: CMD ignored: replayed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fake_server server;
        agent_process agent({"-c", auth_config(server.port(), keys), "-v", "127.0.0.1"});
        auto hb = server.wait_for(is_heartbeat, 5000);
        ASSERT_TRUE(hb.has_value()) << agent.stderr_text();
        std::vector<std::string> want;
        if (std::string(c.name) == "replayed") {
            send_frame(server, *hb, c.frame());
            want.push_back("first\n");
        }
        for (int i = 0; i < 3; i++) send_frame(server, *hb, c.frame());
        send_frame(server, *hb,
                   py_signed_frame(keys, "CMD", "cmd=echo good;time=" + auth_time_text()));
        want.push_back("good\n");
        ASSERT_TRUE(server.wait_matching(is_reply, want.size(), 5000)) << agent.stderr_text();
        usleep(200000);
        EXPECT_EQ(replies(server), want);
        EXPECT_EQ(count_of(agent.stderr_text(), c.warn), 1u) << agent.stderr_text();
        EXPECT_EQ(count_of(agent.stderr_text(), "CMD: echo bad"), 0u);
        EXPECT_TRUE(exits_0_after(agent, SIGTERM));
    }
}

// The lines are kept apart by type and reason: each first refusal of its
// kind is told, the ones after it within the minute are not, whatever
// other kinds came between (a second skew of another size included). The
// frames are made before they are sent: the skews are not exact here.
TEST(agent_auth, each_type_and_reason_is_logged_once_a_minute) {
    keyed_agent k;
    ASSERT_TRUE(k.hb.has_value()) << k.agent.stderr_text();
    auto& [keys, stranger, server, agent, hb] = k;
    const std::string frames[] = {
        fake_encode("CMD", {{"cmd", "echo bad"}, {"time", auth_time_text()}}),
        py_signed_frame(stranger, "CMD", "cmd=echo bad;time=" + auth_time_text()),
        py_signed_frame(keys, "CMD", "cmd=echo bad"),
        py_signed_frame(keys, "CMD", "cmd=echo bad;time=" + auth_time_text(-120.5)),
        py_signed_frame(keys, "CMD", "cmd=echo bad;time=" + auth_time_text(300.5)),
        fake_encode("ACK", {{"time", auth_time_text()}}),
        py_signed_frame(keys, "ACK", "acks=1"),
        py_signed_frame(keys, "UPD", "time=" + auth_time_text(-120.5)),
    };
    for (int round = 0; round < 2; round++)
        for (const auto& f : frames) send_frame(server, *hb, f);
    std::string good = py_signed_frame(keys, "CMD", "cmd=echo good;time=" + auth_time_text());
    send_frame(server, *hb, good);
    ASSERT_TRUE(server.wait_matching(is_reply, 1, 5000)) << agent.stderr_text();
    for (int i = 0; i < 2; i++) send_frame(server, *hb, good);
    send_frame(server, *hb, py_signed_frame(keys, "CMD", "cmd=echo last;time=" + auth_time_text()));
    ASSERT_TRUE(server.wait_matching(is_reply, 2, 5000)) << agent.stderr_text();
    EXPECT_EQ(replies(server), (std::vector<std::string>{"good\n", "last\n"}));
    std::string err = agent.stderr_text();
    for (const char* line : {
             "WARN: CMD ignored: no valid signature\n",
             "WARN: CMD ignored: no valid time\n",
             "WARN: CMD ignored: time differs by ",
             "WARN: CMD ignored: replayed\n",
             "INFO: ACK ignored: no valid signature\n",
             "INFO: ACK ignored: no valid time\n",
             "INFO: UPD ignored: time differs by ",
         })
        EXPECT_EQ(count_of(err, line), 1u) << line << err;
    EXPECT_EQ(count_of(err, " ignored: "), 7u) << err;
    EXPECT_TRUE(exits_0_after(agent, SIGTERM));
}

// A forged or unsigned ACK counts for nothing: no ack, no round-trip time,
// no refresh of the system information. A signed one counts.
TEST(agent_auth, forged_acks_leave_acks_and_rtt_unchanged) {
    keyed_agent k;
    ASSERT_TRUE(k.hb.has_value()) << k.agent.stderr_text();
    auto& [keys, stranger, server, agent, hb] = k;
    ASSERT_TRUE(server.wait_reports("os_info", 1, 3000));
    send_frame(server, *hb,
               py_signed_frame(stranger, "ACK", "request_update=1;time=" + auth_time_text()));
    send_frame(server, *hb,
               fake_encode("ACK", {{"request_update", "1"}, {"time", auth_time_text()}}));
    send_frame(server, *hb, py_signed_frame(keys, "UPD", "time=" + auth_time_text(-300)));
    ASSERT_TRUE(agent.wait_stderr("INFO: UPD ignored: time differs by 300 s", 3000))
        << agent.stderr_text();
    size_t after = server.packets().size();
    auto next = server.wait_for(is_heartbeat, 3000, after);
    ASSERT_TRUE(next.has_value());
    EXPECT_EQ(next->get("acks"), "0");
    EXPECT_EQ(next->get("rtt"), "0.00000");
    EXPECT_EQ(count_of(agent.stderr_text(), "INFO: ACK ignored: no valid signature"), 1u);
    EXPECT_EQ(server.count("PLG", "os_info"), 1u);
    EXPECT_EQ(count_of(agent.stderr_text(), "UPD: update requested"), 0u);

    send_frame(server, *hb, py_signed_frame(keys, "ACK", "time=" + auth_time_text()));
    auto counted = server.wait_for(
        [](const received_packet& p) { return is_heartbeat(p) && p.get("acks") == "1"; }, 4000);
    ASSERT_TRUE(counted.has_value()) << agent.stderr_text();
    EXPECT_NE(counted->get("rtt"), "0.00000");
    EXPECT_TRUE(exits_0_after(agent, SIGTERM));
}

// A fleet rotates by adding the new key second, swapping the lines, then
// dropping the old one: at each step the agent takes commands signed with
// either key it holds and signs with its first line.
TEST(agent_auth, rotation_takes_either_key_and_signs_with_the_first) {
    std::string old_key = new_key(), new_one = new_key();
    struct step {
        std::vector<std::string> agent_keys;
        std::string server_signs, agent_signs;
    };
    const step steps[] = {
        {{old_key, new_one}, new_one, old_key},
        {{old_key, new_one}, old_key, old_key},
        {{new_one, old_key}, old_key, new_one},
        {{new_one, old_key}, new_one, new_one},
    };
    for (const auto& s : steps) {
        fake_server server;
        agent_process agent(
            {"-c", auth_config(server.port(), key_file(s.agent_keys)), "127.0.0.1"});
        auto hb = server.wait_for(is_heartbeat, 5000);
        ASSERT_TRUE(hb.has_value()) << agent.stderr_text();
        send_frame(server, *hb,
                   py_signed_frame(key_file({s.server_signs}), "CMD",
                                   "cmd=echo rotated;time=" + auth_time_text()));
        ASSERT_TRUE(server.wait_matching(is_reply, 1, 5000)) << agent.stderr_text();
        EXPECT_EQ(
            py_verdicts(key_file({s.agent_signs}), {hb->raw, server.matching(is_reply)[0].raw}),
            (std::vector<std::string>{"ok", "ok"}));
        EXPECT_TRUE(exits_0_after(agent, SIGTERM));
    }
}

// A key file that cannot be used stops the agent before it sends anything,
// with one line that says why; zeb -t says the same as a problem.
TEST(agent_auth, bad_key_file_stops_the_agent_with_its_reason) {
    std::string dir = temp_dir();
    struct file_case {
        std::string path, reason;
    };
    const file_case cases[] = {
        {dir + "/missing", "No such file or directory"},
        {key_file({new_key()}, 0644), "group or others may read or write it (mode 0644)"},
        {key_file_text(""), "no key in the file"},
        {key_file({new_key(), "too short"}), "key on line 2 is shorter than 32 bytes"},
        {key_file({new_key(), new_key(), new_key()}), "more than 2 keys"},
        {dir, "not a regular file"},
    };
    for (const auto& c : cases) {
        fake_server server;
        std::string cfg = auth_config(server.port(), c.path);
        std::string line = "auth_key_file " + c.path + ": " + c.reason;
        run_result r = run_to_end({"-b", "-c", cfg, "127.0.0.1"});
        EXPECT_EQ(r.code, 1) << c.reason;
        EXPECT_EQ(r.err, "error: " + line + "\n");
        run_result t = run_to_end({"-t", "-c", cfg});
        EXPECT_EQ(t.code, 1) << c.reason;
        EXPECT_NE(t.err.find(cfg + ":1:"), std::string::npos) << t.err;
        EXPECT_NE(t.err.find(line), std::string::npos) << t.err;
        usleep(100000);
        EXPECT_EQ(server.packets().size(), 0u) << c.reason;
    }
}

// A relative key path is taken from the configuration file's folder, so a
// daemon (which changes to /) and a restarted agent read the same file.
TEST(agent_auth, relative_key_file_is_found_beside_the_configuration) {
    std::string keys = key_file({new_key()});
    std::string name = keys.substr(keys.rfind('/') + 1);
    fake_server server;
    std::string cfg = dir_of(keys) + "/zeb.json";
    FILE* f = fopen(cfg.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fprintf(f, "{\"hb_port\": %d, \"interval\": 1, \"auth_key_file\": \"%s\"}", server.port(),
            name.c_str());
    fclose(f);
    agent_process agent({"-x", "-c", cfg, "127.0.0.1"}, {}, "");
    auto hb = server.wait_for(is_heartbeat, 5000);
    ASSERT_TRUE(hb.has_value()) << agent.stderr_text();
    EXPECT_EQ(py_verdicts(keys, {hb->raw}), std::vector<std::string>{"ok"});
    EXPECT_TRUE(agent.wait_stderr("config auth_key_file=" + keys + " (1 key)", 1000))
        << agent.stderr_text();
    EXPECT_TRUE(exits_0_after(agent, SIGTERM));
}

// Whatever -x, -t and -T show, the keys are not in it.
TEST(agent_auth, no_key_appears_in_any_output) {
    std::string a = new_key(), b = new_key();
    std::string keys = key_file({a, b});
    fake_server server;
    std::string cfg = auth_config(server.port(), keys);
    agent_process agent({"-x", "-b", "-c", cfg, "127.0.0.1"});
    auto hb = server.wait_for(is_heartbeat, 5000);
    ASSERT_TRUE(hb.has_value()) << agent.stderr_text();
    send_frame(server, *hb, py_signed_frame(keys, "CMD", "cmd=echo x;time=" + auth_time_text()));
    send_frame(server, *hb, py_signed_frame(keys, "ACK", "time=" + auth_time_text()));
    ASSERT_TRUE(server.wait_matching(is_reply, 1, 5000));
    ASSERT_TRUE(exits_0_after(agent, SIGTERM));
    run_result t = run_to_end({"-x", "-t", "-c", cfg});
    run_result shown = run_to_end({"-T", "-c", cfg}, {}, 60000);
    EXPECT_EQ(t.code, 0) << t.err;
    EXPECT_EQ(shown.code, 0) << shown.err;
    std::string all =
        agent.stderr_text() + agent.stdout_text() + t.out + t.err + shown.out + shown.err;
    EXPECT_NE(agent.stderr_text().find("config auth_key_file=" + keys + " (2 keys)"),
              std::string::npos);
    EXPECT_NE(t.err.find("config auth_key_file=" + keys + " (2 keys)"), std::string::npos) << t.err;
    EXPECT_NE(shown.out.find(" mac="), std::string::npos) << "-T shows what would be sent";
    for (const std::string& k : {a, b}) {
        EXPECT_EQ(all.find(k), std::string::npos);
        EXPECT_EQ(all.find(k.substr(0, 16)), std::string::npos);
    }
}

// libsodium is opened only by an agent that holds a key, so one without
// keeps none of its pages; where the library cannot be loaded, a key file
// stops the agent like any other reason it cannot sign.
TEST(agent_auth, libsodium_is_loaded_only_with_a_key) {
    auto sodium_path = [](pid_t pid) {
        std::string maps = read_text_file("/proc/" + std::to_string(pid) + "/maps");
        size_t at = maps.find("libsodium");
        if (at == std::string::npos) return std::string();
        size_t start = maps.rfind(' ', at) + 1;
        return maps.substr(start, maps.find('\n', at) - start);
    };
    std::string keys = key_file({new_key()});
    std::string library;
    for (bool keyed : {false, true}) {
        SCOPED_TRACE(keyed ? "key" : "no key");
        fake_server server;
        std::string cfg = keyed ? auth_config(server.port(), keys) : agent_config(server.port(), 1);
        agent_process agent({"-c", cfg, "127.0.0.1"});
        ASSERT_TRUE(server.wait_for(is_heartbeat, 5000).has_value()) << agent.stderr_text();
        library = sodium_path(agent.pid());
        EXPECT_EQ(library.empty(), !keyed);
        EXPECT_TRUE(exits_0_after(agent, SIGTERM));
    }
    ASSERT_FALSE(library.empty());

    fake_server server;
    run_result r;
    std::string mount_error;
    std::string refused = in_namespaces(CLONE_NEWNS, [&] {
        if (mount("/dev/null", library.c_str(), nullptr, MS_BIND, nullptr) != 0)
            mount_error = std::string("cannot hide ") + library + ": " + strerror(errno);
        else
            r = run_to_end({"-b", "-c", auth_config(server.port(), keys), "127.0.0.1"});
    });
    if (!refused.empty()) GTEST_SKIP() << refused;
    if (!mount_error.empty()) GTEST_SKIP() << mount_error;
    EXPECT_EQ(r.code, 1) << r.err;
    EXPECT_EQ(r.err.rfind("error: auth_key_file " + keys + ": cannot load libsodium: ", 0), 0u)
        << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    usleep(100000);
    EXPECT_EQ(server.packets().size(), 0u);
}
