// The pages of zeb-listen --http and the rings behind their sparklines, in
// process on a fake clock: escaping of everything an agent sends, the order
// of the overview, the rings' bounds and their expiry with the agent, and
// the store's limits with the rings counted in them.
#include "page.h"

#include <gtest/gtest.h>
#include <malloc.h>

#include <memory>
#include <string>
#include <vector>

#include "prom_history.h"
#include "prom_store.h"
#include "prom_text.h"
#include "support/fake_server.h"

namespace {

std::unique_ptr<kv_msg> decode(const std::string& type, const std::string& text) {
    bool ok = false;
    auto m = decode_frame(fake_encode_text(type, text), &ok);
    EXPECT_TRUE(ok) << text;
    return m;
}

prom_time at(double seconds) {
    return {1000 + seconds, 1706702400 + seconds};
}

void feed(prom_store& s, const std::string& type, const std::string& text, double t = 0) {
    auto m = decode(type, text);
    s.ingest(*m, "192.0.2.1", 40000, at(t));
}

void heartbeat(prom_store& s, const std::string& name, double t = 0, int interval = 10) {
    feed(s, "HTB",
         "acks=1;rtt=0.2;interval=" + std::to_string(interval) + ";name=" + name + ";id=1", t);
}

std::string cpu_report(const std::string& name, double percent, double load = 0.5) {
    return "plugin=cpu_monitor;cpu_percent=" + std::to_string(percent) +
           ";load_1min=" + std::to_string(load) + ";cpu_core_count=4;name=" + name;
}

std::string disk_report(const std::string& name,
                        const std::vector<std::pair<std::string, int>>& mounts) {
    std::string parts = "@{";
    for (size_t i = 0; i < mounts.size(); i++)
        parts += (i ? ",\"" : "\"") + mounts[i].first +
                 "\":{\"total\":1000,\"used\":" + std::to_string(mounts[i].second * 10) +
                 ",\"free\":1,\"percent\":" + std::to_string(mounts[i].second) + "}";
    return "plugin=disk_monitor;partitions=" + parts + "};name=" + name;
}

std::string checks_report(const std::string& name, const std::string& check, int code) {
    return "plugin=nagios_runner;" + check + "_status=X;" + check +
           "_status_code=" + std::to_string(code) + ";" + check + "_output=text;name=" + name;
}

const prom_agent& agent(prom_store& s, const std::string& label) {
    auto it = s.agents().find(label);
    EXPECT_NE(it, s.agents().end()) << label;
    return it->second;
}

size_t count_of(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
    return n;
}

}  // namespace

TEST(page_text, html_escaping_leaves_nothing_that_markup_could_read) {
    struct html_case {
        std::string in;
        std::string out;
    } cases[] = {
        {"web-1.example", "web-1.example"},
        {"<img src=x onerror=alert(1)>\"'", "&lt;img src=x onerror=alert(1)&gt;&quot;&#39;"},
        {"<script>alert(1)</script>", "&lt;script&gt;alert(1)&lt;/script&gt;"},
        {"a&amp;b", "a&amp;amp;b"},
        {"caf\xc3\xa9 \xe2\x82\xac", "caf\xc3\xa9 \xe2\x82\xac"},
        {"tab\there\nline", "tab\there\nline"},
        // Not UTF-8, an overlong '<', controls (C0, DEL, C1): each one U+FFFD.
        {"a\xff"
         "b",
         "a\xef\xbf\xbd"
         "b"},
        {"\xc0\xbcscript", "\xef\xbf\xbd\xef\xbf\xbdscript"},
        {"\x1b[2J\x01\x7f", "\xef\xbf\xbd[2J\xef\xbf\xbd\xef\xbf\xbd"},
        {"\xc2\x85", "\xef\xbf\xbd"},
        {std::string("nul\0end", 7),
         "nul\xef\xbf\xbd"
         "end"},
        {"", ""},
    };
    for (const auto& c : cases) {
        std::string out;
        html_append_text(out, c.in);
        EXPECT_EQ(out, c.out) << c.in;
    }
}

TEST(page_text, names_go_into_paths_percent_encoded_and_labels_read_back) {
    struct url_case {
        std::string in;
        std::string out;
    } cases[] = {
        {"web-1.example_a~", "web-1.example_a~"},
        {"a b/c?d#e%f", "a%20b%2Fc%3Fd%23e%25f"},
        {"<img src=x onerror=alert(1)>\"'", "%3Cimg%20src%3Dx%20onerror%3Dalert%281%29%3E%22%27"},
        {"\xc3\xa9\xff", "%C3%A9%FF"},
    };
    for (const auto& c : cases) {
        std::string out;
        url_append_segment(out, c.in);
        EXPECT_EQ(out, c.out) << c.in;
    }
    // The label form of a name, back to the name.
    for (std::string name :
         {"plain", "q\"uote", "back\\slash", "line\nfeed", "\\n not a newline"}) {
        std::string label;
        prom_append_label_value(label, name);
        EXPECT_EQ(prom_label_text(label), name) << label;
    }
}

TEST(prom_ring, keeps_one_value_per_step_and_the_last_hour_only) {
    prom_ring r = prom_ring_start(PROM_F_CPU_USAGE, "");
    // Within one 30 s step the latest value stands for it.
    prom_ring_add(r, 3000, 1);
    prom_ring_add(r, 3010, 2);
    prom_ring_add(r, 3029, 3);
    ASSERT_EQ(prom_ring_recent(r, 3029).size(), 1u);
    EXPECT_EQ(prom_ring_recent(r, 3029)[0].value, 3);
    // A time that goes back is ignored.
    prom_ring_add(r, 2000, 99);
    EXPECT_EQ(prom_ring_recent(r, 3029).size(), 1u);
    // Two hundred steps later: the ring holds its 120, the newest.
    for (int i = 1; i <= 200; i++) prom_ring_add(r, 3000 + 30 * i, i);
    EXPECT_EQ(r.count, k_prom_ring_points);
    double now = 3000 + 30 * 200;
    auto pts = prom_ring_recent(r, now);
    ASSERT_EQ(pts.size(), k_prom_ring_points);
    EXPECT_EQ(pts.front().value, 81);
    EXPECT_EQ(pts.back().value, 200);
    for (size_t i = 1; i < pts.size(); i++) EXPECT_LT(pts[i - 1].at, pts[i].at);
    // Half an hour on, only the points of the last hour are shown.
    pts = prom_ring_recent(r, now + 1800);
    EXPECT_EQ(pts.size(), 61u);
    EXPECT_TRUE(prom_ring_recent(r, now + 3601).empty());
    // What it holds is fixed from its start.
    EXPECT_GE(prom_ring_bytes(r), k_prom_ring_points * sizeof(prom_point));
    EXPECT_LT(prom_ring_bytes(r), k_prom_ring_points * sizeof(prom_point) + 128);
}

TEST(prom_ring, rings_follow_the_reports_and_go_with_the_agent) {
    prom_store s;
    // A report that makes no series: the agent as the store keeps it bare.
    feed(s, "PLG", "plugin=none;name=a");
    size_t bare = s.total_bytes();
    for (int i = 0; i < 5; i++) {
        feed(s, "PLG", cpu_report("a", 10 * i, i), 30 * i);
        feed(s, "PLG", disk_report("a", {{"/", 40 + i}, {"/srv", 91}}), 30 * i);
        heartbeat(s, "a", 30 * i);
    }
    const prom_agent& a = agent(s, "a");
    // CPU use and load from the CPU report, one per mount from the disk report.
    ASSERT_EQ(a.rings.size(), 4u);
    for (const prom_ring& g : a.rings) EXPECT_EQ(g.count, 5) << g.labels;
    size_t held = 0;
    for (const prom_ring& g : a.rings) held += prom_ring_bytes(g);
    EXPECT_EQ(a.ring_bytes, held);
    // A mount that is gone takes its ring along.
    feed(s, "PLG", disk_report("a", {{"/", 50}}), 150);
    EXPECT_EQ(agent(s, "a").rings.size(), 3u);
    // Ten intervals of silence: the figures go, the rings with them, and the
    // store is back to what the bare agent took.
    std::string out;
    s.render(out, at(150 + 10 * 10));
    EXPECT_TRUE(agent(s, "a").rings.empty());
    EXPECT_EQ(agent(s, "a").ring_bytes, 0u);
    EXPECT_EQ(s.total_bytes(), bare);
}

TEST(prom_ring, the_rings_take_no_more_than_their_share_of_the_bounds) {
    // 60 mounts: 60 rings wanted, but an agent's rings get a quarter of its bytes.
    std::vector<std::pair<std::string, int>> mounts;
    for (int i = 0; i < 60; i++) mounts.push_back({"/m" + std::to_string(i), i});
    prom_limits limits;
    limits.max_agent_bytes = 16 * 1024;
    prom_store s(limits);
    feed(s, "PLG", disk_report("a", mounts));
    const prom_agent& a = agent(s, "a");
    EXPECT_LE(a.ring_bytes, limits.max_agent_bytes / 4);
    EXPECT_GT(a.rings.size(), 0u);
    EXPECT_LT(a.rings.size(), 60u);
    // The series themselves are all there: the rings never crowd them out.
    std::string out;
    s.render(out, at(0));
    EXPECT_EQ(count_of(out, "zeb_disk_used_percent{agent=\"a\""), 60u);
}

// A flood of forged agents, each with reports as large as a packet allows
// and every series a ring wants, holds the store to its 64 MiB: counted, and
// as the heap sees it.
TEST(prom_ring, a_flood_of_20000_hostile_agents_stays_within_64_mib) {
    std::vector<std::pair<std::string, int>> mounts;
    for (int i = 0; i < 45; i++)
        mounts.push_back({"/" + std::string(30, 'm') + std::to_string(i), 95});
    std::string disk = disk_report("%", mounts);
    size_t before = mallinfo2().uordblks;
    auto s = std::make_unique<prom_store>();
    for (int i = 0; i < 20000; i++) {
        std::string name = std::to_string(i) + std::string(200, '"');
        std::string d = disk;
        d.replace(d.rfind("name=%"), 6, "name=" + name);
        feed(*s, "PLG", d, i * 0.01);
        feed(*s, "PLG", cpu_report(name, 50), i * 0.01);
        feed(*s, "PLG", "plugin=memory_monitor;memory_total=1;memory_percent=5;name=" + name,
             i * 0.01);
        ASSERT_LE(s->total_bytes(), size_t{64} << 20) << i;
    }
    size_t heap = mallinfo2().uordblks - before;
    EXPECT_LE(s->agent_count(), 4096u);
    EXPECT_LE(s->total_bytes(), size_t{64} << 20);
    // The count leaves out the allocator's own overhead and the sample
    // index: a quarter more is allowed for them.
    EXPECT_LE(heap, size_t{80} << 20) << "counted " << s->total_bytes();
    // A page of all of them is still made.
    std::string page;
    page_overview(page, *s, at(200));
    EXPECT_GT(page.size(), 0u);
}

TEST(page, overview_shows_problems_first_and_every_agent_text_escaped) {
    prom_store s;
    const std::string forged = "<img src=x onerror=alert(1)>\"'";
    for (const char* n : {"a-ok", "b-warn", "c-crit", "d-down", "e-ok"}) heartbeat(s, n, 0, 10);
    heartbeat(s, forged, 0, 10);
    feed(s, "PLG", cpu_report("a-ok", 12.5));
    feed(s, "PLG", disk_report("a-ok", {{"/", 20}}));
    feed(s, "PLG", disk_report("b-warn", {{"/", 20}, {"/var/<b>log</b>", 93}}));
    feed(s, "PLG", checks_report("c-crit", "db", 2));
    feed(s, "PLG", checks_report(forged, "<script>", 2));
    feed(s, "PLG", checks_report("e-ok", "fine", 0));
    // d-down falls silent; the others go on.
    for (const char* n : {"a-ok", "b-warn", "c-crit", "e-ok"}) heartbeat(s, n, 25, 10);
    heartbeat(s, forged, 25, 10);
    std::string out;
    page_overview(out, s, at(40));

    // The forged texts are there as text, and no markup of theirs is.
    EXPECT_NE(out.find("&lt;img src=x onerror=alert(1)&gt;&quot;&#39;"), std::string::npos);
    EXPECT_NE(out.find("&lt;script&gt;"), std::string::npos);
    EXPECT_NE(out.find("/var/&lt;b&gt;log&lt;/b&gt;"), std::string::npos);
    EXPECT_EQ(out.find("<img"), std::string::npos);
    EXPECT_EQ(out.find("<script"), std::string::npos);
    EXPECT_EQ(out.find("<b>log"), std::string::npos);
    EXPECT_EQ(out.find("onerror=alert(1)>"), std::string::npos);
    // Its link holds the name percent-encoded.
    EXPECT_NE(out.find("href=\"/agent/%3Cimg%20src%3Dx%20onerror%3Dalert%281%29%3E%22%27\""),
              std::string::npos);

    // Down first, then critical (by name), warning, OK.
    std::vector<std::string> order;
    for (const char* n : {"d-down", "&lt;img", "c-crit", "b-warn", "a-ok", "e-ok"})
        order.push_back(n);
    size_t last = 0;
    for (const auto& n : order) {
        size_t at_row = out.find(">" + n);
        ASSERT_NE(at_row, std::string::npos) << n;
        EXPECT_GT(at_row, last) << n;
        last = at_row;
    }
    // Each state in words as well as colour, and how long down.
    EXPECT_NE(out.find("<span class=\"badge down\">DOWN</span><div class=\"mute\">for 10 s</div>"),
              std::string::npos);
    EXPECT_EQ(count_of(out, "<span class=\"badge critical\">CRITICAL</span>"), 2u);
    EXPECT_EQ(count_of(out, "<span class=\"badge warning\">WARNING</span>"), 1u);
    EXPECT_EQ(count_of(out, "<span class=\"badge ok\">OK</span>"), 2u);
    EXPECT_NE(out.find("<b class=\"t-critical\">CRITICAL</b> db"), std::string::npos);
    // A warning says what it is about.
    EXPECT_NE(out.find("<div class=\"why\">disk /var/&lt;b&gt;log&lt;/b&gt; 93 % full</div>"),
              std::string::npos);
    EXPECT_NE(out.find("<meta http-equiv=\"refresh\" content=\"10\">"), std::string::npos);
    EXPECT_NE(out.find("<meta name=\"viewport\""), std::string::npos);
    EXPECT_EQ(out.find("<script"), std::string::npos);
}

TEST(page, agent_page_has_its_figures_and_sparklines_and_unknown_names_get_none) {
    prom_store s;
    const std::string forged = "<img src=x onerror=alert(1)>\"'";
    for (int i = 0; i < 10; i++) {
        feed(s, "PLG", cpu_report(forged, 10 + i, 0.5), 30 * i);
        feed(s, "PLG", disk_report(forged, {{"/<i>", 30}}), 30 * i);
        heartbeat(s, forged, 30 * i);
    }
    feed(s, "PLG",
         "plugin=nagios_runner;<b>_status=CRITICAL;<b>_status_code=2;<b>_output=<script>alert(2)"
         "</script> " +
             std::string(300, 'x') + ";name=" + forged,
         270);
    std::string out;
    ASSERT_TRUE(page_agent(out, s, forged, at(270)));
    // The check with its output line, cut, as text.
    EXPECT_NE(
        out.find("</b> &lt;b&gt; <span class=\"mute\">&lt;script&gt;alert(2)&lt;/script&gt; x"),
        std::string::npos);
    EXPECT_EQ(count_of(out, std::string(k_prom_output_bytes - 26, 'x')), 1u);
    EXPECT_EQ(count_of(out, std::string(k_prom_output_bytes, 'x')), 0u);
    EXPECT_EQ(out.find("<script"), std::string::npos);
    EXPECT_NE(out.find("<h1>&lt;img src=x onerror=alert(1)&gt;&quot;&#39;</h1>"),
              std::string::npos);
    EXPECT_EQ(out.find("<img"), std::string::npos);
    EXPECT_EQ(out.find("<i>"), std::string::npos);
    EXPECT_NE(out.find("Disk /&lt;i&gt;"), std::string::npos);
    // CPU, load and the one mount, each a line of ten points.
    EXPECT_EQ(count_of(out, "<polyline points=\""), 3u);
    size_t line = out.find("<polyline points=\"");
    std::string pts = out.substr(line, out.find('"', line + 18) - line);
    EXPECT_EQ(count_of(pts, ","), 10u) << pts;
    EXPECT_NE(out.find("cpu_usage_percent"), std::string::npos);
    EXPECT_NE(out.find("now 19 %"), std::string::npos);

    std::string missing;
    EXPECT_FALSE(page_agent(missing, s, "<b>nobody</b>", at(270)));
    EXPECT_NE(missing.find("No agent &lt;b&gt;nobody&lt;/b&gt;"), std::string::npos);
    EXPECT_EQ(missing.find("<b>nobody"), std::string::npos);
}
