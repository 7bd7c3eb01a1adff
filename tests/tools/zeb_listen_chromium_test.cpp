// zeb-listen's pages in a real browser: Debian's chromium, headless, loads
// "/" and /agent/NAME from a receiver fed by two real agents and forged
// ones whose names and checks are markup. What the browser built (its DOM,
// dumped after the load) shows the real agents with figures and the forged
// texts as text; a handler that would have renamed the page never ran.
// Loopback only; chromium runs with a deadline and a profile of its own.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/agent_run.h"
#include "support/fake_server.h"
#include "support/files.h"
#include "support/listener.h"

namespace {

const char* const k_chromium = "/usr/bin/chromium";
const std::string k_forged = "<img src=x onerror=alert(1)>\"'";
// Had its handler run, the page's title would say so.
const std::string k_forged_title = "<img src=x onerror=\"document.title='PWNED'\">";

class browser {
  public:
    browser() : profile_(temp_dir()) {}
    ~browser() {
        std::error_code ec;
        std::filesystem::remove_all(profile_, ec);
    }
    browser(const browser&) = delete;
    browser& operator=(const browser&) = delete;

    // The DOM after the page has loaded, serialized; its exit status in *code.
    std::string dump_dom(const std::string& url, int* code = nullptr) {
        run_result r = run_shell(command() + " --dump-dom '" + url + "' 2>/dev/null", "", 60);
        if (code != nullptr) *code = r.code;
        return r.out;
    }
    bool screenshot(const std::string& url, const std::string& file, int width, int height) {
        run_result r = run_shell(command() + " --window-size=" + std::to_string(width) + "," +
                                     std::to_string(height) + " --screenshot='" + file + "' '" +
                                     url + "' 2>/dev/null",
                                 "", 60);
        return r.code == 0;
    }

  private:
    // Root needs --no-sandbox; the profile keeps the machine's own untouched.
    std::string command() const {
        return std::string(k_chromium) +
               " --headless --no-sandbox --disable-gpu --no-first-run --hide-scrollbars"
               " --user-data-dir='" +
               profile_ + "'";
    }
    std::string profile_;
};

std::string agent_config_for(int port) {
    std::string checks =
        "{\"name\": \"db\", \"command\": \"sh " + fixture_path("checks/status.sh") + " 2\"}";
    return agent_config(port, 1,
                        ", \"plugins\": {\"cpu_monitor\": {\"interval\": 1},"
                        " \"memory_monitor\": {\"interval\": 1},"
                        " \"disk_monitor\": {\"interval\": 2},"
                        " \"network_monitor\": {\"interval\": 3600},"
                        " \"ping_monitor\": {\"interval\": 3600, \"hosts\": []},"
                        " \"nagios_runner\": {\"interval\": 2, \"commands\": [" +
                            checks + "]}}");
}

void send_forged(listener& l, const std::string& name, const std::string& check) {
    fake_server sender;
    auto [dest, dest_len] = l.address();
    for (auto frame :
         {fake_encode("HTB",
                      {{"acks", "0"}, {"rtt", "0.00000"}, {"interval", "60"}, {"name", name}}),
          fake_encode("PLG", {{"plugin", "nagios_runner"},
                              {check + "_status", "CRITICAL"},
                              {check + "_status_code", "2"},
                              {check + "_output", "<script>"},
                              {"name", name}}),
          fake_encode("PLG", {{"plugin", "disk_monitor"},
                              {"partitions",
                               "@{\"/<svg onload=alert(3)>\":{\"total\":100,\"used\":95,"
                               "\"free\":5,\"percent\":95}}"},
                              {"name", name}})})
        sender.send_raw(frame.data(), frame.size(), dest, dest_len);
}

size_t count_of(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
    return n;
}

}  // namespace

TEST(zeb_listen_chromium, the_pages_show_agents_and_run_nothing_they_sent) {
    if (access(k_chromium, X_OK) != 0)
        GTEST_SKIP() << k_chromium << " (Debian package chromium) is not installed";
    browser b;
    int code = -1;
    std::string blank = b.dump_dom("data:text/html,<p>ready</p>", &code);
    if (code != 0 || blank.find("<p>ready</p>") == std::string::npos)
        GTEST_SKIP() << "headless chromium does not start here (status " << code << ")";

    listener l({"--http", "127.0.0.1:0"});
    int port = l.metrics_port();
    ASSERT_NE(port, 0) << l.proc().stderr_text();
    agent_process alpha({"-c", agent_config_for(l.port()), "-n", "alpha", "127.0.0.1"});
    agent_process beta({"-c", agent_config_for(l.port()), "-n", "beta", "127.0.0.1"});
    send_forged(l, k_forged, "<script>");
    send_forged(l, k_forged_title, "<b onmouseover=alert(2)>x</b>");
    // Both real agents' CPU, memory and disk reports are in.
    for (const char* name : {"alpha", "beta"})
        for (const char* plugin : {"cpu_monitor", "memory_monitor", "disk_monitor"})
            ASSERT_TRUE(l.wait_line(std::string(" PLG ") + name + " plugin=" + plugin, 10000))
                << name << " " << plugin;
    ASSERT_TRUE(l.wait_line(" PLG beta plugin=cpu_monitor", 10000, l.lines().size()));

    std::string base = "http://127.0.0.1:" + std::to_string(port);
    std::string dom = b.dump_dom(base + "/");
    ASSERT_NE(dom.find("</html>"), std::string::npos) << dom;
    // The browser's own serialization: text escaped as text, elements as tags.
    for (const char* name : {"alpha", "beta"}) {
        SCOPED_TRACE(name);
        size_t row = dom.find(std::string("\">") + name + "</a>");
        ASSERT_NE(row, std::string::npos) << dom;
        std::string rest = dom.substr(row, dom.find("</tr>", row) - row);
        // CPU, memory and a file system with their percentages, the check by name.
        EXPECT_GE(count_of(rest, " %"), 3u) << rest;
        EXPECT_NE(rest.find("CRITICAL</b> db"), std::string::npos) << rest;
    }
    EXPECT_NE(dom.find("&lt;img src=x onerror=alert(1)&gt;\"'"), std::string::npos) << dom;
    EXPECT_NE(dom.find("&lt;script&gt;"), std::string::npos);
    EXPECT_NE(dom.find("/&lt;svg onload=alert(3)&gt;"), std::string::npos);
    // No element came from agent text: no img, svg or b of theirs, no script at all.
    EXPECT_EQ(dom.find("<img"), std::string::npos);
    EXPECT_EQ(dom.find("<script"), std::string::npos);
    EXPECT_EQ(dom.find("<svg"), std::string::npos);
    EXPECT_EQ(dom.find("onmouseover=\"alert"), std::string::npos);
    EXPECT_EQ(dom.find("PWNED</title>"), std::string::npos);
    EXPECT_NE(dom.find("<title>zeb: 4 agents"), std::string::npos) << dom;

    // The forged agent's own page, reached through the link the overview gave.
    std::string link = "/agent/%3Cimg%20src%3Dx%20onerror%3Dalert%281%29%3E%22%27";
    EXPECT_NE(dom.find("href=\"" + link + "\""), std::string::npos);
    std::string forged_page = b.dump_dom(base + link);
    EXPECT_NE(forged_page.find("<h1>&lt;img src=x onerror=alert(1)&gt;\"'</h1>"), std::string::npos)
        << forged_page;
    EXPECT_NE(
        forged_page.find("CRITICAL</b> &lt;script&gt; <span class=\"mute\">&lt;script&gt;</span>"),
        std::string::npos)
        << forged_page;
    EXPECT_EQ(forged_page.find("<img"), std::string::npos);
    EXPECT_EQ(forged_page.find("<script"), std::string::npos);

    // A real agent's page: its figures and its sparklines (the page's own SVG).
    std::string alpha_page = b.dump_dom(base + "/agent/alpha");
    EXPECT_NE(alpha_page.find("<h1>alpha</h1>"), std::string::npos) << alpha_page;
    EXPECT_NE(alpha_page.find("cpu_usage_percent"), std::string::npos);
    EXPECT_NE(alpha_page.find("memory_total_bytes"), std::string::npos);
    EXPECT_NE(alpha_page.find("disk_used_percent"), std::string::npos);
    EXPECT_GE(count_of(alpha_page, "<polyline points=\""), 3u);
    EXPECT_EQ(alpha_page.find("<script"), std::string::npos);

    // Screenshots of both, as an operator sees them (kept only for a look).
    std::string dir = temp_dir();
    EXPECT_TRUE(b.screenshot(base + "/", dir + "/overview.png", 1280, 600));
    EXPECT_TRUE(b.screenshot(base + link, dir + "/forged.png", 390, 844));
    for (const char* f : {"/overview.png", "/forged.png"})
        EXPECT_EQ(read_text_file(dir + f).substr(1, 3), "PNG") << f;
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);

    EXPECT_TRUE(exits_0_after(alpha, SIGTERM));
    EXPECT_TRUE(exits_0_after(beta, SIGTERM));
    EXPECT_TRUE(exits_0_after(l.proc(), SIGTERM));
}
