// -V and --version through the real binaries: the name and the build's
// version on one line of standard output, whatever else is on the line.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/agent_run.h"

TEST(version, both_programs_print_name_and_version_and_exit_0) {
    struct version_case {
        std::string program;
        std::vector<std::string> args;
        std::string out;
    } cases[] = {
        {ZEB_BINARY, {"-V"}, "zeb " ZEB_VERSION "\n"},
        // Before any other option, as after: nothing runs.
        {ZEB_BINARY, {"-V", "-d", "127.0.0.1"}, "zeb " ZEB_VERSION "\n"},
#ifdef ZEB_LISTEN_BINARY
        {ZEB_LISTEN_BINARY, {"--version"}, "zeb-listen " ZEB_VERSION "\n"},
        {ZEB_LISTEN_BINARY, {"-V", "--count", "1"}, "zeb-listen " ZEB_VERSION "\n"},
#endif
    };
    for (const auto& c : cases) {
        run_result r = run_to_end(c.args, {}, 10000, c.program);
        EXPECT_EQ(r.code, 0) << c.program << " " << c.args[0] << ": " << r.err;
        EXPECT_EQ(r.out, c.out) << c.program << " " << c.args[0];
        EXPECT_EQ(r.err, "") << c.program << " " << c.args[0];
    }
}
