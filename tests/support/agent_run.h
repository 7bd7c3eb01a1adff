// Helpers of the tests that run the real agent: its configuration file and a
// clean stop.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>

#include <string>

#include "support/fake_server.h"

// A configuration file with the port, the heartbeat interval and more
// top-level members (", \"key\": value ...").
inline std::string agent_config(int port, int interval, const std::string& extra = "") {
    return write_temp_file("zeb.json", "{\"hb_port\": " + std::to_string(port) +
                                           ", \"interval\": " + std::to_string(interval) + extra +
                                           "}");
}

// SIGTERM, then the agent must end with status 0 within timeout_ms.
inline void stop_agent(agent_process& agent, int timeout_ms = 3000) {
    agent.signal(SIGTERM);
    auto st = agent.wait_exit(timeout_ms);
    ASSERT_TRUE(st.has_value()) << "still running after SIGTERM\n" << agent.stderr_text();
    EXPECT_EQ(agent_process::exit_code(*st), 0) << agent.stderr_text();
}
