// One agent run under valgrind memcheck, with every monitor, a server
// command and a refresh request. Slow, so it runs only when ZEB_VALGRIND=1
// (the project's test script sets it for this one run).
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "support/agent_run.h"
#include "support/fake_server.h"

TEST(valgrind, agent_run_has_no_invalid_access_and_no_definite_leak) {
    if (getenv("ZEB_VALGRIND") == nullptr) GTEST_SKIP() << "set ZEB_VALGRIND=1 to run";
    if (access("/usr/bin/valgrind", X_OK) != 0) GTEST_SKIP() << "valgrind is not installed";
    fake_server server;
    server.set_auto_ack(true, {{"request_update", "1"}});
    std::string cfg = agent_config(
        server.port(), 1,
        monitors_every(0,
                       ", \"ping_monitor\": {\"interval\": 0, \"count\": 1, \"timeout\": 1,"
                       " \"hosts\": [\"127.0.0.1\"]},"
                       "\"nagios_runner\": {\"interval\": 0, \"commands\":"
                       " [{\"name\": \"echo\", \"command\": \"echo 'OK - fine | load=1;2;3'\"}]}"));
    agent_process agent(
        {"--error-exitcode=99", "--leak-check=full", "--errors-for-leak-kinds=definite",
         "--show-leak-kinds=definite", "-q", ZEB_BINARY, "-c", cfg, "-b", "127.0.0.1"},
        {}, "/usr/bin/valgrind");
    auto hb = server.wait_for([](const received_packet& p) { return p.has("rtt"); }, 30000);
    ASSERT_TRUE(hb.has_value()) << agent.stderr_text();
    server.reply(*hb, "CMD", {{"cmd", "echo hello"}});
    EXPECT_TRUE(server.wait_for([](const received_packet& p) { return p.has("msg"); }, 20000));
    EXPECT_TRUE(server.wait_type("PLG", 30000, "nagios_runner").has_value());
    ASSERT_TRUE(exits_0_after(agent, SIGTERM, 30000));
    EXPECT_TRUE(server.wait_for(is_shutdown, 1000));
}
