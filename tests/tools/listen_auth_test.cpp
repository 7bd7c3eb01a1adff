#include "listen_auth.h"

#include <gtest/gtest.h>
#include <time.h>

#include <string>

#include "support/auth_keys.h"

// The receiver remembers the macs of the last million packets it took, the
// oldest forgotten first: a copy of the second is still refused after a
// million more, one of the first is not.
TEST(listen_auth, replay_memory_holds_the_last_million_macs) {
    listen_options opt;
    opt.key_file = key_file({new_key()});
    listen_auth auth;
    std::string error;
    ASSERT_TRUE(auth.start(opt, &error)) << error;
    std::string time = auth_time_text();
    double now = std::stod(time);
    std::string text;
    auto payload = [&](size_t i) -> const std::string& {
        text = "seq=" + std::to_string(i) + ";time=" + time;
        char hex[AUTH_MAC_HEX + 1];
        auth_sign(*auth.signer(), "PLG", text, hex);
        text += ";mac=";
        text += hex;
        return text;
    };
    constexpr size_t k_bound = 1000000;
    ASSERT_EQ(listen_auth::k_replay_memory, k_bound);
    const char* counted = nullptr;
    size_t refused = 0;
    for (size_t i = 0; i <= k_bound; i++)
        refused += auth.judge("PLG", payload(i), now, &counted) != nullptr;
    EXPECT_EQ(refused, 0u);
    EXPECT_STREQ(auth.judge("PLG", payload(k_bound), now, &counted), "replayed");
    EXPECT_STREQ(auth.judge("PLG", payload(1), now, &counted), "replayed");
    EXPECT_EQ(auth.judge("PLG", payload(0), now, &counted), nullptr);
    EXPECT_EQ(counted, nullptr);
}
