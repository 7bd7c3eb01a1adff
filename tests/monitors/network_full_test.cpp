// A host with more interfaces than one network report holds, built in a
// network namespace of the test's own: zeb -T keeps the first ones in table
// order and says how many it left out.
#include <gtest/gtest.h>
#include <sched.h>

#include <string>

#include "support/agent_run.h"
#include "support/logged.h"
#include "support/namespaces.h"
#include "support/strict_json.h"

TEST(network_full, sixty_veth_pairs_leave_interfaces_out_and_say_so) {
    std::string failed;
    run_result r;
    std::string refused = in_namespaces(CLONE_NEWNET, [&] {
        failed = set_up_network();
        if (!failed.empty()) return;
        run_result made = run_shell(
            "for i in $(seq 10 69); do ip link add vethname-abc-$i type veth "
            "peer name vethpeer-abc-$i || exit 1; done 2>&1");
        if (made.code != 0) {
            failed = "SKIP veth pairs refused here: " + made.out;
            return;
        }
        // No -v: zeb -T shows its warnings by itself.
        r = run_to_end({"-T", "127.0.0.1"}, {}, 20000);
    });
    if (!refused.empty()) GTEST_SKIP() << refused;
    if (failed.rfind("SKIP ", 0) == 0) GTEST_SKIP() << failed.substr(5);
    ASSERT_EQ(failed, "");
    ASSERT_EQ(r.code, 0) << r.err;
    const std::string mark = " plugin=network_monitor interfaces=";
    size_t at = r.out.find(mark);
    ASSERT_NE(at, std::string::npos) << r.out;
    at += mark.size();
    auto doc =
        strict_json::parse(r.out.substr(at, r.out.find(" _timestamp=", at) - at), k_agent_json);
    ASSERT_TRUE(doc.has_value()) << r.out;
    size_t kept = doc->members.size();
    ASSERT_GT(kept, 0u);
    ASSERT_LT(kept, 120u);
    // lo is skipped; the 120 veth ends are every other interface here.
    EXPECT_EQ(count_of(r.err, "network_monitor: " + std::to_string(120 - kept) +
                                  " interfaces left out, the report is full"),
              1u)
        << r.err;
    EXPECT_EQ(doc->members.front().first, "vethpeer-abc-10");
}
