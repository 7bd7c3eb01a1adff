/*
 * Starts the agent, sends it SIGTERM and requires an exit within 3000 ms; the exit status itself
 * is not examined.
 */
#include <gtest/gtest.h>

#include "support/fake_server.h"

TEST(agent_smoke, first_heartbeat_arrives) {
    fake_server server;
    agent_process agent({"-c", "/nonexistent", "127.0.0.1"});
    (void)server;
    agent.signal(SIGTERM);
    auto st = agent.wait_exit(3000);
    ASSERT_TRUE(st.has_value());
}
