// Installation into a temporary prefix and the Debian package, from the
// build folder the tests were built in. Nothing is installed onto the system:
// the prefix is a fresh folder and the package is only built and listed.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "platform/child.h"
#include "support/files.h"

namespace fs = std::filesystem;

namespace {

struct command_result {
    int code = -1;  // exit code, -1 when it did not end normally or in time
    std::string out;
};

// Runs a shell command with a time bound; standard error joins the output.
command_result run(const std::string& command, int timeout_s = 120) {
    std::string cmd = "exec 2>&1; " + command;
    child_spec spec;
    spec.shell_command = cmd.c_str();
    spec.timeout_s = timeout_s;
    std::vector<char> buf(1 << 20);
    child_result r = child_run(spec, buf.data(), buf.size());
    command_result out;
    out.out.assign(buf.data(), r.len);
    if (r.started && !r.timed_out && WIFEXITED(r.status)) out.code = WEXITSTATUS(r.status);
    return out;
}

bool has_example() {
    return fs::exists(fs::path(ZEB_SOURCE_DIR) / "examples" / "zeb.json");
}

// Every regular file the installation puts under the prefix, relative to it.
std::set<std::string> expected_prefix_files() {
    std::set<std::string> files = {
        "bin/zeb",
        "bin/zeb-listen",
        "lib/systemd/system/zeb.service",
        "lib/systemd/system/zeb-listen.service",
        "lib/sysusers.d/zeb.conf",
        "share/doc/zeb/README.md",
        "share/doc/zeb/changelog.gz",
        "share/doc/zeb/copyright",
        "share/doc/zeb/zeb.default",
        "share/doc/zeb/zeb-listen.default",
        "share/zeb/prometheus/zeb.rules.yml",
        "share/zeb/prometheus/zeb.rules.test.yml",
        "share/man/man1/zeb-listen.1.gz",
        "share/man/man8/zeb.8.gz",
    };
    if (has_example()) files.insert("share/doc/zeb/zeb.json");
    return files;
}

bool program_exists(const std::string& name) {
    return run("command -v " + name + " >/dev/null", 10).code == 0;
}

// The informational lintian tags kept on purpose, from packaging/lintian-kept.txt
// ("tag: reason" lines).
std::set<std::string> kept_lintian_tags() {
    std::set<std::string> tags;
    std::istringstream lines(read_text_file(ZEB_SOURCE_DIR "/packaging/lintian-kept.txt"));
    for (std::string line; std::getline(lines, line);) {
        size_t colon = line.find(':');
        if (line.empty() || line[0] == '#' || colon == std::string::npos) continue;
        tags.insert(line.substr(0, colon));
    }
    return tags;
}

// No error and no warning from lintian, and no informational tag that
// lintian-kept.txt does not give a reason for.
void expect_lintian_clean(const std::string& deb) {
    if (!program_exists("lintian")) {
        std::cout << "lintian is not installed; the package is not judged\n";
        return;
    }
    auto l = run("lintian --display-info --pedantic '" + deb + "'", 240);
    std::set<std::string> kept = kept_lintian_tags();
    std::istringstream lines(l.out);
    int tags = 0;
    for (std::string line; std::getline(lines, line);) {
        // "E: zeb: tag-name [where]"
        if (line.size() < 8 || line[1] != ':' || line.compare(1, 6, ": zeb:") != 0) continue;
        ++tags;
        std::string tag = line.substr(8);
        tag = tag.substr(0, tag.find(' '));
        if (line[0] == 'I' || line[0] == 'P')
            EXPECT_TRUE(kept.count(tag)) << "not in packaging/lintian-kept.txt: " << line;
        else
            ADD_FAILURE() << line;
    }
    EXPECT_TRUE(l.code == 0 || tags > 0) << "lintian failed without a tag:\n" << l.out;
}

}  // namespace

TEST(zeb_install, prefix_install_puts_every_file_in_place) {
    std::string prefix = temp_dir();
    ASSERT_FALSE(prefix.empty());
    auto r = run("cmake --install '" ZEB_BUILD_DIR "' --prefix '" + prefix + "'");
    ASSERT_EQ(r.code, 0) << r.out;

    std::set<std::string> found;
    for (const auto& e : fs::recursive_directory_iterator(prefix))
        if (e.is_regular_file()) found.insert(fs::relative(e.path(), prefix).string());
    // Exactly these: nothing under etc/ for a prefix other than /usr.
    EXPECT_EQ(found, expected_prefix_files());

    for (const char* bin : {"bin/zeb", "bin/zeb-listen"})
        EXPECT_EQ(access((prefix + "/" + bin).c_str(), X_OK), 0) << bin;
    EXPECT_EQ(run("'" + prefix + "/bin/zeb-listen' --help >/dev/null", 10).code, 0);
    EXPECT_EQ(run("'" + prefix + "/bin/zeb' -h", 10).code, 0);

    std::string unit = read_text_file(prefix + "/lib/systemd/system/zeb.service");
    EXPECT_NE(unit.find("\nExecStart=" + prefix + "/bin/zeb -c /etc/zeb/zeb.json "),
              std::string::npos)
        << unit;
    EXPECT_NE(unit.find("\nExecReload=/bin/kill -HUP $MAINPID\n"), std::string::npos);
    EXPECT_NE(unit.find("\nRestart=on-failure\n"), std::string::npos);
    EXPECT_NE(unit.find("\nUser=zeb\n"), std::string::npos);
    EXPECT_EQ(unit.find(" -d "), std::string::npos);

    std::string listen_unit = read_text_file(prefix + "/lib/systemd/system/zeb-listen.service");
    EXPECT_NE(listen_unit.find("\nExecStart=" + prefix + "/bin/zeb-listen $ZEB_LISTEN_OPTIONS\n"),
              std::string::npos)
        << listen_unit;
    EXPECT_NE(listen_unit.find("\nEnvironmentFile=/etc/default/zeb-listen\n"), std::string::npos);
    // The options it ships with: every address for the agents, loopback for HTTP.
    EXPECT_NE(read_text_file(prefix + "/share/doc/zeb/zeb-listen.default")
                  .find("\nZEB_LISTEN_OPTIONS=\"-l :: -p 50003 --http 127.0.0.1:9523\"\n"),
              std::string::npos);
    if (program_exists("systemd-analyze")) {
        // Both units as installed, with their programs at the paths they name;
        // the manual pages are not looked up, as man may not know the prefix.
        for (const char* unit : {"zeb.service", "zeb-listen.service"}) {
            auto v = run(
                "systemd-analyze verify --man=no '" + prefix + "/lib/systemd/system/" + unit + "'",
                60);
            EXPECT_EQ(v.code, 0) << unit << "\n" << v.out;
            EXPECT_EQ(v.out, "") << unit;
        }
        // The receiver needs no rights at all: its exposure is low.
        auto sec = run("systemd-analyze security --offline=yes '" + prefix +
                           "/lib/systemd/system/zeb-listen.service'",
                       60);
        const std::string level = "Overall exposure level for zeb-listen.service: ";
        size_t at = sec.out.find(level);
        ASSERT_NE(at, std::string::npos) << sec.out;
        double exposure = strtod(sec.out.c_str() + at + level.size(), nullptr);
        EXPECT_GT(exposure, 0.0) << sec.out;
        EXPECT_LT(exposure, 5.0) << sec.out;
    }

    auto page_head = [&](const char* page) {
        return run("zcat '" + prefix + "/" + page + "' | head -n 1", 10).out;
    };
    EXPECT_EQ(page_head("share/man/man8/zeb.8.gz").rfind(".TH ZEB 8 ", 0), 0u);
    EXPECT_EQ(page_head("share/man/man1/zeb-listen.1.gz").rfind(".TH ZEB-LISTEN 1 ", 0), 0u);
    if (program_exists("groff")) {
        // Warnings about the roff itself, not the layout.
        for (const char* page : {"share/man/man8/zeb.8.gz", "share/man/man1/zeb-listen.1.gz"}) {
            auto g = run("zcat '" + prefix + "/" + page + "' | groff -ww -z -man", 30);
            EXPECT_EQ(g.code, 0) << page;
            EXPECT_EQ(g.out, "") << page;
        }
    }
    fs::remove_all(prefix);
}

TEST(zeb_install, deb_package_holds_the_files_and_control_data) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    // A package of sanitizer binaries is never shipped, and reading their
    // dependencies takes minutes; the plain build checks the package.
    GTEST_SKIP() << "sanitizer build";
#endif
    if (!program_exists("dpkg-deb") || !program_exists("cpack"))
        GTEST_SKIP() << "dpkg-deb or cpack missing";
    std::string out = temp_dir();
    ASSERT_FALSE(out.empty());
    auto r = run("cpack -G DEB --config '" ZEB_BUILD_DIR "/CPackConfig.cmake' -B '" + out + "'");
    ASSERT_EQ(r.code, 0) << r.out;
    std::string deb;
    for (const auto& e : fs::directory_iterator(out))
        if (e.path().extension() == ".deb") deb = e.path().string();
    ASSERT_FALSE(deb.empty()) << r.out;

    auto list = run("dpkg-deb --fsys-tarfile '" + deb + "' | tar -t", 30);
    ASSERT_EQ(list.code, 0) << list.out;
    std::set<std::string> files;
    std::istringstream lines(list.out);
    for (std::string line; std::getline(lines, line);)
        if (!line.empty() && line.back() != '/') files.insert(line);
    std::set<std::string> want;
    for (const auto& f : expected_prefix_files()) want.insert("./usr/" + f);
    want.insert("./etc/default/zeb");
    want.insert("./etc/default/zeb-listen");
    if (has_example()) want.insert("./etc/zeb/zeb.json");
    EXPECT_EQ(files, want);

    auto fields =
        run("dpkg-deb -f '" + deb + "' Package Version Maintainer Depends Recommends", 30);
    ASSERT_EQ(fields.code, 0) << fields.out;
    EXPECT_NE(fields.out.find("Package: zeb\n"), std::string::npos) << fields.out;
    EXPECT_NE(fields.out.find("Version: 5.2.4\n"), std::string::npos) << fields.out;
    EXPECT_NE(fields.out.find("Maintainer: "), std::string::npos) << fields.out;
    EXPECT_NE(fields.out.find("zlib1g"), std::string::npos) << fields.out;
    EXPECT_NE(fields.out.find("libc6"), std::string::npos) << fields.out;
    // Opened at run time, so named by hand: no binary lists it.
    EXPECT_NE(fields.out.find("libsodium23 (>= 1.0.18)"), std::string::npos) << fields.out;
    // zeb-listen serves /metrics with it.
    EXPECT_NE(fields.out.find("libmicrohttpd12"), std::string::npos) << fields.out;
    EXPECT_NE(fields.out.find("Recommends: iputils-ping"), std::string::npos) << fields.out;

    // The /etc files are conffiles, so a purge removes them and an upgrade
    // keeps local edits; the maintainer scripts are well-formed shell.
    std::string ctrl = out + "/control";
    ASSERT_EQ(run("mkdir '" + ctrl + "' && dpkg-deb -e '" + deb + "' '" + ctrl + "'", 30).code, 0);
    std::string want_conf = "/etc/default/zeb\n/etc/default/zeb-listen\n";
    if (has_example()) want_conf += "/etc/zeb/zeb.json\n";
    EXPECT_EQ(read_text_file(ctrl + "/conffiles"), want_conf);
    for (const char* script : {"postinst", "prerm", "postrm"}) {
        EXPECT_EQ(access((ctrl + "/" + script).c_str(), X_OK), 0) << script;
        EXPECT_EQ(run("sh -n '" + ctrl + "/" + script + "'", 10).code, 0) << script;
    }
    expect_lintian_clean(deb);
    fs::remove_all(out);
}
