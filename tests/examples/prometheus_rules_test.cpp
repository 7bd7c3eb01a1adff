// The alerting rules under examples/prometheus, through Debian's promtool:
// they load, their own unit tests pass, and those tests notice a rule that
// has been broken.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/agent_run.h"
#include "support/files.h"

namespace fs = std::filesystem;

namespace {

const std::string k_rules_dir = ZEB_SOURCE_DIR "/examples/prometheus";

bool have_promtool() {
    return run_shell("command -v promtool >/dev/null 2>&1").code == 0;
}

// Copies the rules and their tests into a fresh folder, with `from`
// replaced by `to` once in the rules; "" when from is not in them.
std::string broken_copy(const std::string& from, const std::string& to) {
    std::string rules = read_text_file(k_rules_dir + "/zeb.rules.yml");
    size_t at = rules.find(from);
    if (at == std::string::npos || rules.find(from, at + 1) != std::string::npos) return "";
    rules.replace(at, from.size(), to);
    std::string dir = dir_of(write_temp_file("zeb.rules.yml", rules));
    fs::copy_file(k_rules_dir + "/zeb.rules.test.yml", dir + "/zeb.rules.test.yml");
    return dir;
}

}  // namespace

TEST(prometheus_rules, load_and_pass_their_unit_tests) {
    if (!have_promtool()) GTEST_SKIP() << "promtool (Debian package prometheus) is not installed";
    run_result check = run_shell("promtool check rules '" + k_rules_dir + "/zeb.rules.yml' 2>&1");
    EXPECT_EQ(check.code, 0) << check.out;
    EXPECT_NE(check.out.find("SUCCESS: 11 rules found"), std::string::npos) << check.out;
    run_result test =
        run_shell("cd '" + k_rules_dir + "' && promtool test rules zeb.rules.test.yml 2>&1");
    EXPECT_EQ(test.code, 0) << test.out;
}

TEST(prometheus_rules, unit_tests_fail_for_a_broken_rule) {
    if (!have_promtool()) GTEST_SKIP() << "promtool (Debian package prometheus) is not installed";
    // Each a threshold, window or "for" off by a little, or an annotation
    // that no longer names what it is about.
    struct mutation {
        const char* from;
        const char* to;
    } cases[] = {
        {"zeb_agent_up == 0\n        for: 2m", "zeb_agent_up == 0\n        for: 1m"},
        {"resets(zeb_uptime_seconds[15m])", "resets(zeb_uptime_seconds[5m])"},
        {"zeb_disk_used_percent > 90", "zeb_disk_used_percent > 91"},
        {"24 * 3600) < 0", "12 * 3600) < 0"},
        {"zeb_check_status == 2", "zeb_check_status >= 2"},
        {"zeb_check_status == 1\n        for: 15m", "zeb_check_status == 1\n        for: 5m"},
        {"zeb_check_status == 3\n        for: 15m", "zeb_check_status == 3\n        for: 20m"},
        {"zeb_ping_loss_ratio > 0.2", "zeb_ping_loss_ratio >= 0.2"},
        {"zeb_load1 / zeb_cpu_cores > 2", "zeb_load1 / zeb_cpu_cores > 1.9"},
        {"zeb_memory_total_bytes < 0.05", "zeb_memory_total_bytes < 0.07"},
        {"summary: \"check {{ $labels.check }} on {{ $labels.agent }} is CRITICAL\"",
         "summary: \"a check on {{ $labels.agent }} is CRITICAL\""},
        {"summary: \"{{ $labels.agent }} loses pings to {{ $labels.host }}\"",
         "summary: \"{{ $labels.agent }} loses pings\""},
    };
    for (const auto& m : cases) {
        SCOPED_TRACE(m.to);
        std::string dir = broken_copy(m.from, m.to);
        ASSERT_FALSE(dir.empty()) << "not once in the rules: " << m.from;
        run_result check = run_shell("promtool check rules '" + dir + "/zeb.rules.yml' 2>&1");
        EXPECT_EQ(check.code, 0) << check.out;
        run_result test =
            run_shell("cd '" + dir + "' && promtool test rules zeb.rules.test.yml 2>&1");
        EXPECT_NE(test.code, 0) << test.out;
        fs::remove_all(dir);
    }
}

// The README's commands that add the rules and the scrape job to Debian's
// prometheus.yml, run on a copy of it: what they make is a valid
// configuration that loads the rules.
TEST(prometheus_rules, readme_commands_add_them_to_debians_configuration) {
    if (!have_promtool()) GTEST_SKIP() << "promtool (Debian package prometheus) is not installed";
    std::string shipped = read_text_file("/etc/prometheus/prometheus.yml");
    if (shipped.find("\nrule_files:") == std::string::npos)
        GTEST_SKIP() << "no /etc/prometheus/prometheus.yml as Debian's package ships it";
    std::string readme = read_text_file(ZEB_SOURCE_DIR "/README.md");
    size_t from = readme.find("sudo sed -i ");
    size_t to = readme.find("/etc/prometheus/prometheus.yml", from);
    ASSERT_NE(from, std::string::npos);
    ASSERT_NE(to, std::string::npos);
    std::string sed = readme.substr(from + 5, to - from - 5);
    std::string conf = write_temp_file("prometheus.yml", shipped);
    run_result edit = run_shell(sed + "'" + conf + "' 2>&1");
    ASSERT_EQ(edit.code, 0) << sed << "\n" << edit.out;
    std::string edited = read_text_file(conf);
    const std::string installed = "/usr/share/zeb/prometheus/zeb.rules.yml";
    size_t at = edited.find(installed);
    ASSERT_NE(at, std::string::npos) << edited;
    edited.replace(at, installed.size(), k_rules_dir + "/zeb.rules.yml");
    conf = write_temp_file("prometheus.yml", edited);
    run_result check = run_shell("promtool check config '" + conf + "' 2>&1");
    EXPECT_EQ(check.code, 0) << check.out << "\n" << edited;
    EXPECT_NE(check.out.find("SUCCESS: 1 rule files found"), std::string::npos) << check.out;
    EXPECT_NE(
        edited.find("  - job_name: zeb\n    static_configs:\n      - targets: [127.0.0.1:9523]\n"),
        std::string::npos)
        << edited;
    fs::remove_all(dir_of(conf));
}
