// Which release file the real agent reads, in a mount namespace of the
// test's own whose /etc and /usr/lib are overlays: the test writes and
// removes release files there, and nothing of this machine changes.
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "monitors/disk/mount_scratch.h"
#include "support/agent_run.h"
#include "support/fake_server.h"
#include "support/files.h"
#include "support/namespaces.h"
#include "support/records.h"

namespace fs = std::filesystem;

namespace {

struct release_files {
    const char* name;
    // Each file's text, or nullptr: no such file.
    const char* etc_os_release;
    const char* lib_os_release;
    const char* lsb_release;
    bool etc_links_to_lib;  // /etc/os-release a link to ../usr/lib/os-release
    kv_list want;           // the distro_ pairs of the report
};

class os_info_live : public testing::TestWithParam<release_files> {};

bool write_or_remove(const char* path, const char* text) {
    std::error_code ec;
    fs::remove(path, ec);
    if (text == nullptr) return !ec;
    std::ofstream f(path);
    f << text;
    return f.good();
}

TEST_P(os_info_live, first_file_there_names_it) {
    const release_files& c = GetParam();
    mount_base base;
    ASSERT_FALSE(base.path.empty());
    std::string skipped, failed, log;
    kv_list got;
    std::string why = in_namespaces(CLONE_NEWNS, [&] {
        const std::string b = base.path;
        skipped = sh("mount -t tmpfs base '" + b + "' && cd '" + b +
                     "' && mkdir eu ew lu lw && mount -t overlay etc -o "
                     "lowerdir=/etc,upperdir=$PWD/eu,workdir=$PWD/ew /etc && mount -t overlay lib "
                     "-o lowerdir=/usr/lib,upperdir=$PWD/lu,workdir=$PWD/lw /usr/lib");
        if (!skipped.empty()) return;
        if (!write_or_remove("/etc/os-release", c.etc_os_release) ||
            !write_or_remove("/usr/lib/os-release", c.lib_os_release) ||
            !write_or_remove("/etc/lsb-release", c.lsb_release)) {
            failed = "the release files cannot be written";
            return;
        }
        std::error_code ec;
        if (c.etc_links_to_lib) fs::create_symlink("../usr/lib/os-release", "/etc/os-release", ec);
        if (ec) {
            failed = "no link: " + ec.message();
            return;
        }
        fake_server server;
        agent_process agent({"-v", "-n", "osr", "-c",
                             agent_config(server.port(), 3600, monitors_every(3600)), "127.0.0.1"});
        auto report = server.wait_type("PLG", 10000, "os_info");
        EXPECT_TRUE(exits_0_after(agent, SIGTERM));
        log = agent.stderr_text();
        if (!report) {
            failed = "no os_info report\n" + log;
            return;
        }
        for (const auto& [key, value] : report->pairs)
            if (key.rfind("distro_", 0) == 0) got.emplace_back(key, value);
    });
    if (!why.empty()) GTEST_SKIP() << why;
    if (!skipped.empty()) GTEST_SKIP() << "overlays cannot be mounted here: " << skipped;
    ASSERT_EQ(failed, "");
    EXPECT_EQ(got, c.want);
    // A missing release file is no fault of the host's.
    EXPECT_EQ(log.find("cannot open"), std::string::npos) << log;
}

constexpr const char* k_lsb =
    "DISTRIB_ID=Ubuntu\nDISTRIB_RELEASE=22.04\nDISTRIB_CODENAME=jammy\n"
    "DISTRIB_DESCRIPTION=\"Ubuntu 22.04.4 LTS\"\n";

INSTANTIATE_TEST_SUITE_P(
    files, os_info_live,
    testing::Values(
        release_files{"usr_lib_when_not_in_etc",
                      nullptr,
                      "PRETTY_NAME=\"Foo \\\"Bar\\\" Linux\"\r\nNAME='Foo \\ Linux'\nID=foo\n",
                      k_lsb,
                      false,
                      {{"distro_pretty_name", "Foo \"Bar\" Linux"},
                       {"distro_name", "Foo \\ Linux"},
                       {"distro_id", "foo"}}},
        release_files{
            "etc_alone", "ID=etc\n", "ID=lib\nNAME=Lib\n", k_lsb, false, {{"distro_id", "etc"}}},
        release_files{"lsb_behind_dangling_link",
                      nullptr,
                      nullptr,
                      k_lsb,
                      true,
                      {{"distro_id", "Ubuntu"},
                       {"distro_version_id", "22.04"},
                       {"distro_pretty_name", "Ubuntu 22.04.4 LTS"}}},
        release_files{"none", nullptr, nullptr, nullptr, false, {}}),
    [](const testing::TestParamInfo<release_files>& info) { return info.param.name; });

}  // namespace
