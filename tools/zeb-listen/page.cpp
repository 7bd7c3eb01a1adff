#include "page.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <optional>
#include <utility>
#include <vector>

#include "prom_text.h"
#include "protocol/numbers.h"
#include "protocol/text_escape.h"

namespace {

// ---- Text ----------------------------------------------------------------

// The pairs of a sample's label text (",k=\"v\",k2=\"v2\""), unescaped.
std::vector<std::pair<std::string, std::string>> labels_of(std::string_view s) {
    std::vector<std::pair<std::string, std::string>> out;
    size_t i = 0;
    while (i < s.size()) {
        if (s[i] == ',') i++;
        size_t eq = s.find("=\"", i);
        if (eq == std::string_view::npos) break;
        std::string key(s.substr(i, eq - i));
        size_t j = eq + 2;
        size_t start = j;
        while (j < s.size() && s[j] != '"') j += s[j] == '\\' ? 2 : 1;
        out.emplace_back(std::move(key),
                         prom_label_text(s.substr(start, std::min(j, s.size()) - start)));
        i = j + 1;
    }
    return out;
}

std::string label_of(std::string_view labels, std::string_view key) {
    for (auto& [k, v] : labels_of(labels))
        if (k == key) return v;
    return "";
}

void esc(std::string& out, std::string_view text) {
    html_append_text(out, text);
}

// "42 s", "4 min 05 s", "3 h 12 min", "2 d 4 h".
std::string duration_text(double seconds) {
    long long s = seconds < 0 ? 0 : static_cast<long long>(seconds);
    char buf[48];
    if (s < 60)
        snprintf(buf, sizeof buf, "%lld s", s);
    else if (s < 3600)
        snprintf(buf, sizeof buf, "%lld min %02lld s", s / 60, s % 60);
    else if (s < 86400)
        snprintf(buf, sizeof buf, "%lld h %02lld min", s / 3600, s % 3600 / 60);
    else
        snprintf(buf, sizeof buf, "%lld d %lld h", s / 86400, s % 86400 / 3600);
    return buf;
}

std::string number_text(double v, int decimals) {
    char buf[64];
    snprintf(buf, sizeof buf, "%.*f", decimals, v);
    return buf;
}

std::string bytes_text(double v) {
    const char* units[] = {"B", "KiB", "MiB", "GiB", "TiB", "PiB"};
    size_t u = 0;
    while (std::fabs(v) >= 1024 && u + 1 < std::size(units)) {
        v /= 1024;
        u++;
    }
    return number_text(v, u == 0 ? 0 : 1) + " " + units[u];
}

std::optional<double> number_of(std::string_view text) {
    double v = 0;
    if (number_double(text, &v) != NUMBER_OK) return std::nullopt;
    return v;
}

// ---- What the pages show of an agent -----------------------------------

enum state { ST_OK, ST_WARNING, ST_CRITICAL, ST_DOWN };
const char* const k_state_class[] = {"ok", "warning", "critical", "down"};
const char* const k_state_text[] = {"OK", "WARNING", "CRITICAL", "DOWN"};

const char* check_status_text(int code) {
    switch (code) {
        case 0:
            return "OK";
        case 1:
            return "WARNING";
        case 2:
            return "CRITICAL";
        case 3:
            return "UNKNOWN";
        default:
            return "status?";
    }
}

struct check_view {
    std::string name;
    int code;
};

struct agent_view {
    const prom_agent* a = nullptr;
    std::string name;
    bool up = false;
    double down_for = 0;
    std::optional<double> heartbeat_age;
    std::optional<double> cpu, memory, load1, cores;
    std::string fullest_mount;
    std::optional<double> fullest;
    std::string worst_host;
    std::optional<double> worst_loss;
    std::vector<check_view> checks;  // not OK, worst first
    state st = ST_OK;
    std::vector<std::string> why;  // what made the state, but for the checks (shown apart)
};

// Each sample of family f in the agent's reports, as labels and value.
template <typename F>
void each_sample(const prom_agent& a, uint16_t f, F fn) {
    const prom_report& r = a.reports[k_prom_families[f].source];
    for (const auto& smp : r.samples) {
        if (smp.family != f) continue;
        std::string_view text = r.sample_text(smp);
        fn(prom_sample_labels(text), prom_sample_value(text));
    }
}

std::optional<double> first_value(const prom_agent& a, uint16_t f) {
    std::optional<double> v;
    each_sample(a, f, [&](std::string_view, std::string_view value) {
        if (!v) v = number_of(value);
    });
    return v;
}

int check_rank(int code) {
    return code == 2 ? 3 : code == 3 ? 2 : code == 1 ? 1 : 0;
}

agent_view view_of(const prom_agent& a, prom_time now) {
    agent_view v;
    v.a = &a;
    v.name = prom_label_text(a.label);
    v.up = prom_agent_up(a, now);
    double silent_from = a.stopped ? a.heard : a.heard + k_prom_down_intervals * a.interval;
    v.down_for = now.mono - silent_from;
    if (a.has_heartbeat) v.heartbeat_age = std::max(0.0, now.mono - a.heartbeat_mono);
    v.cpu = first_value(a, PROM_F_CPU_USAGE);
    v.memory = first_value(a, PROM_F_MEM_PERCENT);
    v.load1 = first_value(a, PROM_F_LOAD1);
    v.cores = first_value(a, PROM_F_CPU_CORES);
    each_sample(a, PROM_F_DISK_PERCENT, [&](std::string_view labels, std::string_view value) {
        auto p = number_of(value);
        if (p && (!v.fullest || *p > *v.fullest)) {
            v.fullest = p;
            v.fullest_mount = label_of(labels, "mount");
        }
    });
    each_sample(a, PROM_F_PING_LOSS, [&](std::string_view labels, std::string_view value) {
        auto p = number_of(value);
        if (p && (!v.worst_loss || *p > *v.worst_loss)) {
            v.worst_loss = p;
            v.worst_host = label_of(labels, "host");
        }
    });
    each_sample(a, PROM_F_CHECK_STATUS, [&](std::string_view labels, std::string_view value) {
        auto p = number_of(value);
        int code = p ? static_cast<int>(*p) : 3;
        if (code != 0) v.checks.push_back({label_of(labels, "check"), code});
    });
    std::stable_sort(v.checks.begin(), v.checks.end(), [](const auto& x, const auto& y) {
        return check_rank(x.code) > check_rank(y.code);
    });
    // The same lines as the example alerting rules draw.
    state st = ST_OK;
    auto raise = [&](state s) { st = std::max(st, s); };
    for (const auto& c : v.checks) raise(c.code == 2 ? ST_CRITICAL : ST_WARNING);
    auto warn = [&](std::string text) {
        raise(ST_WARNING);
        v.why.push_back(std::move(text));
    };
    if (v.fullest && *v.fullest > 90)
        warn("disk " + v.fullest_mount + " " + number_text(*v.fullest, 0) + " % full");
    if (v.worst_loss && *v.worst_loss > 0.2)
        warn("ping loss " + number_text(*v.worst_loss * 100, 0) + " % to " + v.worst_host);
    if (v.memory && *v.memory > 95) warn("memory " + number_text(*v.memory, 0) + " % used");
    if (v.load1 && v.cores && *v.cores > 0 && *v.load1 / *v.cores > 2)
        warn("load " + number_text(*v.load1 / *v.cores, 2) + " per processor");
    if (!v.up) st = ST_DOWN;
    v.st = st;
    return v;
}

// ---- HTML ----------------------------------------------------------------

const char* const k_style = R"(
:root{color-scheme:light dark;--bg:#f6f7f9;--fg:#1c1f24;--mute:#5d6470;--line:#d9dde3;--card:#fff;
--ok:#1d7a3e;--warning:#9a5b00;--critical:#b3261e;--down:#b3261e;--bar:#4d6fa9}
@media (prefers-color-scheme:dark){:root{--bg:#15181d;--fg:#e6e8eb;--mute:#9aa3ad;--line:#2c323a;
--card:#1c2026;--ok:#4cc27a;--warning:#f0a93b;--critical:#ff6b61;--down:#ff6b61;--bar:#7d9fd8}}
*{box-sizing:border-box}
body{margin:0;font:15px/1.45 system-ui,-apple-system,"Segoe UI",Roboto,"DejaVu Sans",sans-serif;
background:var(--bg);color:var(--fg)}
header{padding:.8rem 1rem;border-bottom:1px solid var(--line);background:var(--card)}
h1{font-size:1.25rem;margin:0 0 .2rem;overflow-wrap:anywhere}
h2{font-size:1.05rem;margin:1.4rem 0 .5rem}
main{padding:0 1rem 2rem}
a{color:inherit}
.mute{color:var(--mute)}
.counts span{margin-right:.9rem;white-space:nowrap}
.badge{display:inline-block;min-width:6.2rem;padding:.1rem .45rem;border-radius:.3rem;
font-weight:650;font-size:.8rem;letter-spacing:.03em;color:#fff;text-align:center}
.badge.ok{background:var(--ok)}.badge.warning{background:var(--warning)}
.badge.critical{background:var(--critical)}.badge.down{background:var(--down)}
.badge.unknown{background:#6b5ca5}
.t-ok{color:var(--ok)}.t-warning{color:var(--warning)}.t-critical,.t-down{color:var(--critical)}
.t-unknown{color:#8c7fd0}
table{border-collapse:collapse;width:100%;background:var(--card);margin-top:.8rem}
th,td{text-align:left;padding:.45rem .6rem;border-bottom:1px solid var(--line);vertical-align:top}
th{font-size:.78rem;text-transform:uppercase;letter-spacing:.04em;color:var(--mute);font-weight:600}
td.num{font-variant-numeric:tabular-nums;white-space:nowrap}
tr.down td,tr.critical td{background:color-mix(in srgb,var(--critical) 7%,transparent)}
tr.warning td{background:color-mix(in srgb,var(--warning) 7%,transparent)}
.name{font-weight:600;overflow-wrap:anywhere}
.bar{display:inline-block;width:4rem;height:.5rem;background:var(--line);border-radius:.25rem;
margin-right:.4rem;vertical-align:middle;overflow:hidden}
.bar i{display:block;height:100%;background:var(--bar)}
.bar i.warning{background:var(--warning)}.bar i.critical{background:var(--critical)}
.check{display:block;overflow-wrap:anywhere}
.why{font-size:.85rem;color:var(--warning);overflow-wrap:anywhere}
.sparks{display:grid;grid-template-columns:repeat(auto-fill,minmax(17rem,1fr));gap:.8rem}
.spark{background:var(--card);border:1px solid var(--line);border-radius:.4rem;padding:.5rem .7rem}
.spark b{display:block;overflow-wrap:anywhere}
.spark svg{display:block;width:100%;height:3.2rem}
.spark polyline{fill:none;stroke:var(--bar);stroke-width:1.6;vector-effect:non-scaling-stroke}
.spark line{stroke:var(--line);stroke-width:1;vector-effect:non-scaling-stroke}
dl{display:grid;grid-template-columns:max-content 1fr;gap:.2rem 1rem;margin:.6rem 0 0}
dt{color:var(--mute)}dd{margin:0;overflow-wrap:anywhere}
td.labels{overflow-wrap:anywhere}
@media (max-width:760px){
 table.fleet thead{display:none}
 table.fleet tr{display:block;border-bottom:2px solid var(--line);padding:.3rem 0}
 table.fleet td{display:flex;gap:.6rem;border:0;padding:.2rem .6rem}
 table.fleet td::before{content:attr(data-label);min-width:7.5rem;color:var(--mute);font-size:.85rem}
 table.fleet td.agent::before,table.fleet td.state::before{content:none}
}
)";

void open_page(std::string& out, const std::string& title) {
    out +=
        "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
        "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
        "<meta http-equiv=\"refresh\" content=\"10\">\n<title>";
    esc(out, title);
    out += "</title>\n<style>";
    out += k_style;
    out += "</style>\n</head>\n<body>\n";
}

void close_page(std::string& out) {
    out += "</main>\n</body>\n</html>\n";
}

std::string clock_text(double wall) {
    time_t t = static_cast<time_t>(wall);
    struct tm tm;
    char buf[64];
    if (localtime_r(&t, &tm) == nullptr ||
        strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S %Z", &tm) == 0)
        return "";
    return buf;
}

void badge(std::string& out, state st, const std::string& extra = "") {
    out += "<span class=\"badge ";
    out += k_state_class[st];
    out += "\">";
    out += k_state_text[st];
    out += extra;
    out += "</span>";
}

void agent_link(std::string& out, const std::string& name) {
    out += "<a class=\"name\" href=\"/agent/";
    url_append_segment(out, name);
    out += "\">";
    esc(out, name);
    out += "</a>";
}

// A percentage with a small bar, coloured past the warning line.
void percent_cell(std::string& out, std::optional<double> p, double warn) {
    if (!p) {
        out += "<span class=\"mute\">–</span>";
        return;
    }
    double w = std::clamp(*p, 0.0, 100.0);
    out += "<span class=\"bar\"><i ";
    if (*p > warn) out += "class=\"warning\" ";
    out += "style=\"width:" + number_text(w, 0) + "%\"></i></span>";
    out += number_text(*p, *p < 10 ? 1 : 0) + " %";
}

void td(std::string& out, const char* label, const char* cls = "") {
    out += "<td data-label=\"";
    out += label;
    out += "\"";
    if (*cls != '\0') {
        out += " class=\"";
        out += cls;
        out += "\"";
    }
    out += ">";
}

void why_lines(std::string& out, const agent_view& v) {
    if (!v.up) return;  // figures of before the silence are no reason now
    for (const auto& w : v.why) {
        out += "<div class=\"why\">";
        esc(out, w);
        out += "</div>";
    }
}

void fleet_row(std::string& out, const agent_view& v) {
    out += "<tr class=\"";
    out += k_state_class[v.st];
    out += "\">";
    td(out, "State", "state");
    badge(out, v.st);
    if (!v.up) out += "<div class=\"mute\">for " + duration_text(v.down_for) + "</div>";
    why_lines(out, v);
    out += "</td>";
    td(out, "Agent", "agent");
    agent_link(out, v.name);
    out += "</td>";
    td(out, "Heartbeat", "num");
    out += v.heartbeat_age ? duration_text(*v.heartbeat_age) + " ago"
                           : "<span class=\"mute\">none</span>";
    out += "</td>";
    td(out, "CPU", "num");
    percent_cell(out, v.cpu, 1000);
    out += "</td>";
    td(out, "Memory", "num");
    percent_cell(out, v.memory, 95);
    out += "</td>";
    td(out, "Fullest disk");
    if (v.fullest) {
        percent_cell(out, v.fullest, 90);
        out += " <span class=\"mute\">";
        esc(out, v.fullest_mount);
        out += "</span>";
    } else {
        out += "<span class=\"mute\">–</span>";
    }
    out += "</td>";
    td(out, "Worst ping loss", "num");
    if (v.worst_loss) {
        out += "<span class=\"";
        out += *v.worst_loss > 0.2 ? "t-warning" : "";
        out += "\">" + number_text(*v.worst_loss * 100, 0) + " %</span> <span class=\"mute\">";
        esc(out, v.worst_host);
        out += "</span>";
    } else {
        out += "<span class=\"mute\">–</span>";
    }
    out += "</td>";
    td(out, "Checks not OK");
    if (v.checks.empty()) out += "<span class=\"mute\">none</span>";
    for (const auto& c : v.checks) {
        const char* text = check_status_text(c.code);
        out += "<span class=\"check\"><b class=\"t-";
        out += c.code == 2 ? "critical" : c.code == 1 ? "warning" : "unknown";
        out += "\">";
        out += text;
        out += "</b> ";
        esc(out, c.name);
        out += "</span>";
    }
    out += "</td></tr>\n";
}

}  // namespace

void page_overview(std::string& out, prom_store& store, prom_time now) {
    store.expire_silent(now);
    std::vector<agent_view> views;
    views.reserve(store.agent_count());
    size_t counts[4] = {};
    for (const auto& [key, a] : store.agents()) {
        views.push_back(view_of(a, now));
        counts[views.back().st]++;
    }
    // Problems first; the store's order (by name) within a state.
    std::stable_sort(views.begin(), views.end(),
                     [](const auto& x, const auto& y) { return x.st > y.st; });
    std::string title = "zeb: " + std::to_string(views.size()) + " agents";
    if (counts[ST_DOWN] > 0) title += ", " + std::to_string(counts[ST_DOWN]) + " down";
    if (counts[ST_CRITICAL] > 0) title += ", " + std::to_string(counts[ST_CRITICAL]) + " critical";
    open_page(out, title);
    out += "<header><h1>zeb agents</h1><div class=\"counts\">";
    out += "<span>" + std::to_string(views.size()) + " agents</span> ";
    for (int s = ST_DOWN; s >= ST_OK; s--) {
        // A state no agent is in stays grey, so the eye goes to the others.
        out += "<span class=\"";
        out += counts[s] == 0 ? "mute" : std::string("t-") + k_state_class[s];
        out += "\">" + std::to_string(counts[s]) + " ";
        out += k_state_text[s];
        out += "</span> ";
    }
    out += "</div><div class=\"mute\">" + clock_text(now.wall) +
           " · refreshed every 10 s · <a href=\"/metrics\">/metrics</a></div></header>\n<main>\n";
    if (views.empty()) {
        out +=
            "<p>No agent has sent anything yet. Point an agent at this receiver's UDP port.</p>\n";
    } else {
        out +=
            "<table class=\"fleet\">\n<thead><tr><th>State</th><th>Agent</th><th>Heartbeat</th>"
            "<th>CPU</th><th>Memory</th><th>Fullest disk</th><th>Worst ping loss</th>"
            "<th>Checks not OK</th></tr></thead>\n<tbody>\n";
        for (const auto& v : views) fleet_row(out, v);
        out += "</tbody>\n</table>\n";
    }
    close_page(out);
}

namespace {

const char* const k_report_titles[PROM_SOURCES] = {
    "Heartbeat", "System information", "CPU", "Memory", "Disks", "Network", "Ping", "Checks"};

// A sparkline of one ring over the last hour: a fixed 0–100 scale for
// shares, 0 to the largest value (at least 1) for the load.
void sparkline(std::string& out, const prom_ring& g, prom_time now) {
    std::vector<prom_point> pts = prom_ring_recent(g, now.mono);
    bool percent = g.family != PROM_F_LOAD1;
    double top = percent ? 100 : 1;
    double lo = 0, hi = 0;
    for (size_t i = 0; i < pts.size(); i++) {
        double x = pts[i].value;
        if (!percent) top = std::max(top, x);
        lo = i == 0 ? x : std::min(lo, x);
        hi = i == 0 ? x : std::max(hi, x);
    }
    const char* what = g.family == PROM_F_CPU_USAGE     ? "CPU"
                       : g.family == PROM_F_MEM_PERCENT ? "Memory"
                       : g.family == PROM_F_LOAD1       ? "Load (1 min)"
                                                        : "Disk ";
    out += "<div class=\"spark\"><b>";
    out += what;
    if (g.family == PROM_F_DISK_PERCENT) esc(out, label_of(g.labels, "mount"));
    out += "</b>";
    auto fmt = [&](double x) {
        return percent ? number_text(x, x < 10 ? 1 : 0) + " %" : number_text(x, 2);
    };
    if (pts.empty()) {
        out += "<span class=\"mute\">no value in the last hour</span></div>\n";
        return;
    }
    out += "<span class=\"mute\">now " + fmt(pts.back().value) + " · hour " + fmt(lo) + " – " +
           fmt(hi) + "</span>";
    out += "<svg viewBox=\"0 0 360 60\" preserveAspectRatio=\"none\" role=\"img\"><title>";
    out += what;
    if (g.family == PROM_F_DISK_PERCENT) esc(out, label_of(g.labels, "mount"));
    out +=
        ", last hour</title><line x1=\"0\" y1=\"59.5\" x2=\"360\" y2=\"59.5\"/><polyline points=\"";
    for (size_t i = 0; i < pts.size(); i++) {
        double x = 360 * (1 - (now.mono - pts[i].at) / 3600);
        double y = 58 - 56 * std::clamp(pts[i].value / top, 0.0, 1.0);
        if (i > 0) out += ' ';
        out += number_text(std::clamp(x, 0.0, 360.0), 1) + "," + number_text(y, 1);
    }
    // One point alone still shows, as a short level line.
    if (pts.size() == 1) {
        double y = 58 - 56 * std::clamp(pts[0].value / top, 0.0, 1.0);
        out += " 360," + number_text(y, 1);
    }
    out += "\"/></svg></div>\n";
}

void figures_table(std::string& out, const prom_agent& a, prom_source s) {
    const prom_report& r = a.reports[s];
    if (r.samples.empty()) return;
    out += "<h2>";
    out += k_report_titles[s];
    out +=
        "</h2>\n<table>\n<thead><tr><th>Figure</th><th>Labels</th><th>Value</th></tr></"
        "thead>\n<tbody>\n";
    for (const auto& smp : r.samples) {
        std::string_view text = r.sample_text(smp);
        std::string_view name = k_prom_families[smp.family].name;
        if (name.substr(0, 4) == "zeb_") name.remove_prefix(4);
        out += "<tr><td>";
        esc(out, name);
        out += "</td><td class=\"labels\">";
        bool first = true;
        for (auto& [k, v] : labels_of(prom_sample_labels(text))) {
            if (!first) out += "<br>";
            first = false;
            esc(out, k);
            out += " = ";
            esc(out, v);
        }
        out += "</td><td class=\"num\">";
        std::string_view value = prom_sample_value(text);
        esc(out, value);
        auto v = number_of(value);
        if (v && name.size() > 6 && name.substr(name.size() - 6) == "_bytes" && *v >= 1024)
            out += " <span class=\"mute\">(" + bytes_text(*v) + ")</span>";
        if (smp.family == PROM_F_CHECK_STATUS && v) {
            out += " <span class=\"mute\">";
            out += check_status_text(static_cast<int>(*v));
            out += "</span>";
        }
        out += "</td></tr>\n";
    }
    out += "</tbody>\n</table>\n";
}

}  // namespace

bool page_agent(std::string& out, prom_store& store, std::string_view name, prom_time now) {
    store.expire_silent(now);
    std::string key;
    prom_append_label_value(key, name);
    auto it = store.agents().find(key);
    if (it == store.agents().end()) {
        open_page(out, "zeb: no such agent");
        out += "<header><h1>No agent ";
        esc(out, name);
        out +=
            "</h1><div class=\"mute\"><a href=\"/\">all agents</a></div></header>\n<main>\n"
            "<p>This receiver has heard of no agent by that name, or has forgotten it "
            "(silent too long, or the receiver restarted).</p>\n";
        close_page(out);
        return false;
    }
    const prom_agent& a = it->second;
    agent_view v = view_of(a, now);
    open_page(out, "zeb: " + v.name + " " + k_state_text[v.st]);
    out += "<header><h1>";
    esc(out, v.name);
    out += "</h1><div>";
    badge(out, v.st);
    if (!v.up) out += " <span class=\"mute\">for " + duration_text(v.down_for) + "</span>";
    why_lines(out, v);
    out += "</div><div class=\"mute\"><a href=\"/\">all agents</a> · " + clock_text(now.wall) +
           " · refreshed every 10 s</div></header>\n<main>\n<dl>";
    out += "<dt>Last packet</dt><dd>" + duration_text(now.mono - a.heard) + " ago";
    if (a.stopped) out += " (its shutdown notice)";
    out += "</dd><dt>Last heartbeat</dt><dd>";
    out += v.heartbeat_age ? duration_text(*v.heartbeat_age) + " ago" : "none yet";
    out += "</dd><dt>Interval</dt><dd>" + number_text(a.interval, 0) + " s</dd><dt>From</dt><dd>";
    bool v6 = a.source.find(':') != std::string::npos;
    esc(out, (v6 ? "[" : "") + a.source + (v6 ? "]" : "") + ":" + std::to_string(a.port));
    out += "</dd>";
    if (!v.checks.empty()) {
        out += "<dt>Checks not OK</dt><dd>";
        for (const auto& c : v.checks) {
            out += "<span class=\"check\"><b class=\"t-";
            out += c.code == 2 ? "critical" : c.code == 1 ? "warning" : "unknown";
            out += "\">";
            out += check_status_text(c.code);
            out += "</b> ";
            esc(out, c.name);
            for (const auto& o : a.outputs)
                if (o.check == c.name) {
                    out += " <span class=\"mute\">";
                    esc(out, o.output);
                    out += "</span>";
                }
            out += "</span>";
        }
        out += "</dd>";
    }
    out += "</dl>\n";

    std::vector<const prom_ring*> rings;
    for (const prom_ring& g : a.rings) rings.push_back(&g);
    std::stable_sort(rings.begin(), rings.end(),
                     [](const prom_ring* x, const prom_ring* y) { return x->family < y->family; });
    if (!rings.empty()) {
        out += "<h2>Last hour</h2>\n<div class=\"sparks\">\n";
        for (const prom_ring* g : rings) sparkline(out, *g, now);
        out += "</div>\n";
    }
    bool any = false;
    for (int s = 0; s < PROM_SOURCES; s++) {
        any = any || !a.reports[s].samples.empty();
        figures_table(out, a, static_cast<prom_source>(s));
    }
    if (!any)
        out +=
            "<p class=\"mute\">No figures kept: none received yet, or the agent has been silent "
            "for ten of its intervals.</p>\n";
    close_page(out);
    return true;
}

void html_append_text(std::string& out, std::string_view text) {
    size_t i = 0;
    while (i < text.size()) {
        uint32_t cp = 0;
        size_t n = utf8_sequence(text.substr(i), &cp);
        if (n == 0 || (cp < 0x20 && cp != '\t' && cp != '\n') || cp == 0x7f ||
            (cp >= 0x80 && cp < 0xa0)) {
            out += "\xef\xbf\xbd";
            i += n == 0 ? 1 : n;
            continue;
        }
        switch (cp) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            case '\'':
                out += "&#39;";
                break;
            default:
                out.append(text.substr(i, n));
        }
        i += n;
    }
}

void url_append_segment(std::string& out, std::string_view text) {
    static const char k_hex[] = "0123456789ABCDEF";
    for (unsigned char c : text) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
            c == '-' || c == '.' || c == '_' || c == '~') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += k_hex[c >> 4];
            out += k_hex[c & 15];
        }
    }
}

std::string prom_label_text(std::string_view escaped) {
    std::string out;
    for (size_t i = 0; i < escaped.size(); i++) {
        char c = escaped[i];
        if (c == '\\' && i + 1 < escaped.size()) {
            char n = escaped[++i];
            out += n == 'n' ? '\n' : n;
        } else {
            out += c;
        }
    }
    return out;
}
