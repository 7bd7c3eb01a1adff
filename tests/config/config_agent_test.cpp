// The real agent reading its settings from -c, seen on the wire.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "support/agent_run.h"
#include "support/fake_server.h"

namespace {

// Heartbeats that arrived within timeout_ms, waiting until n have come.
std::vector<received_packet> heartbeats(fake_server& srv, size_t n, int timeout_ms) {
    // The result of the wait is dropped on purpose: after a timeout the list below may hold fewer
    // than n heartbeats, so a caller has to check its size before indexing.
    srv.wait_matching(is_heartbeat, n, timeout_ms);
    return srv.matching(is_heartbeat);
}

TEST(config_agent, port_and_interval_take_effect) {
    fake_server srv("127.0.0.1");
    std::string path = agent_config(srv.port(), 1);
    agent_process agent({"-v", "-c", path, "127.0.0.1"});
    // With the default interval of 10 seconds, three heartbeats could not come
    // this soon.
    std::vector<received_packet> beats = heartbeats(srv, 3, 8000);
    ASSERT_GE(beats.size(), 3u) << agent.stderr_text();
    // A fraction of a second to 3 seconds is accepted around the configured 1, which leaves room
    // for a slow machine but still rules out the default of 10.
    for (size_t i = 0; i < beats.size(); i++) {
        EXPECT_EQ(beats[i].get("interval"), "1");
        if (i > 0) {
            double gap = beats[i].at - beats[i - 1].at;
            EXPECT_GT(gap, 0.3) << i;
            EXPECT_LT(gap, 3.0) << i;
        }
    }
    EXPECT_NE(agent.stderr_text().find("loaded config from " + path), std::string::npos);
}

TEST(config_agent, deep_file_starts_with_what_was_read) {
    fake_server srv("127.0.0.1");
    std::string deep;
    // Each piece opens an object and an array and closes neither, so the text goes two million
    // levels deep. The port and interval stand before it and must survive.
    for (int i = 0; i < 1000000; i++) deep += "{\"a\":[";
    std::string path = write_temp_file("zeb.json", "{\"hb_port\": " + std::to_string(srv.port()) +
                                                       ", \"interval\": 1, \"x\": " + deep);
    agent_process agent({"-c", path, "127.0.0.1"});
    EXPECT_TRUE(srv.wait_for(is_heartbeat, 8000).has_value()) << agent.stderr_text();
    // A wait of 0 ms that yields no status means the agent is still running after its heartbeat.
    EXPECT_FALSE(agent.wait_exit(0).has_value()) << agent.stderr_text();
}

TEST(config_agent, directory_starts_with_defaults) {
    std::string dir = temp_dir();
    agent_process agent({"-x", "-c", dir, "127.0.0.1"});
    // Waiting for the settings line first gives the two absence checks below their meaning: by
    // then the file has been dealt with, and a complaint would already be in the text.
    ASSERT_TRUE(agent.wait_stderr("port=50003 interval=10s", 5000)) << agent.stderr_text();
    std::string err = agent.stderr_text();
    EXPECT_EQ(err.find("cannot parse"), std::string::npos) << err;
    EXPECT_EQ(err.find("loaded config"), std::string::npos) << err;
    EXPECT_FALSE(agent.wait_exit(0).has_value()) << err;
}

}  // namespace
