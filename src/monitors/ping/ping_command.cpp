#include "monitors/ping/ping_command.h"

#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "platform/clock.h"
#include "platform/failure_log.h"
#include "platform/line_pieces.h"
#include "platform/log.h"
#include "protocol/numbers.h"

namespace {

bool is_loss_char(char ch) {
    return (ch >= '0' && ch <= '9') || ch == '.';
}

void read_loss(const char* line, ping_figures* f) {
    const char* mark = strstr(line, "% packet loss");
    if (mark == nullptr) return;
    const char* start = mark;
    while (start > line && is_loss_char(start[-1])) --start;
    std::string_view text(start, static_cast<size_t>(mark - start));
    double loss = 0;
    // No number before the '%' reads as 0; one too long to hold is no figure.
    if (number_take_double(&text, &loss) != NUMBER_OUT_OF_RANGE) f->loss = loss;
}

void read_times(const char* line, ping_figures* f) {
    const char* names = strstr(line, "min/avg/max");
    if (names == nullptr) return;
    const char* eq = strchr(names, '=');
    if (eq == nullptr) return;
    f->rtt_found = true;
    // "min/avg/max = 1.2/3.4/5.6 ms": the three in turn, as far as they read;
    // the others stay infinite.
    std::string_view text(eq + 1);
    double* times[] = {&f->rtt_min, &f->rtt_avg, &f->rtt_max};
    for (size_t i = 0; i < 3; ++i) {
        if (i > 0) {
            if (text.empty() || text[0] != '/') return;
            text.remove_prefix(1);
        }
        if (number_take_double(&text, times[i]) != NUMBER_OK) return;
    }
}

failure_log g_start_failure;

}  // namespace

void ping_parse_line(const char* line, ping_figures& f) {
    read_loss(line, &f);
    read_times(line, &f);
}

ping_figures ping_parse(std::string_view text) {
    ping_figures f = ping_no_reply();
    line_reader lines(text);
    char line[LINE_SIZE];
    while (lines.next(line)) ping_parse_line(line, f);
    return f;
}

bool ping_commands::begin(child_set& set, const config& cfg) {
    count_ = std::min(cfg.ping_host_count, CFG_MAX_PING_HOSTS);
    stopped_ = false;
    if (count_ <= 0 || no_way() != nullptr) return false;
    if (!probed_) start_probe(set);
    if (no_way() != nullptr) return false;
    start_hosts(set, cfg);
    return true;
}

void ping_commands::start_probe(child_set& set) {
    // Loopback answers at once, and a ping that opened its socket prints its
    // first line before any reply: it runs beside the hosts' pings and ends
    // before them.
    const char* const argv[] = {"ping", "-c", "1", "-W", "1", "--", "127.0.0.1", nullptr};
    child_spec spec;
    spec.argv = argv;
    spec.stderr_to_null = true;
    spec.name = "ping:probe";
    spec.timeout_s = 3;
    spec.lines = &probe_;
    probe_.printed = false;
    probe_.id = set.start(spec);
    if (probe_.id >= 0) return;
    int e = set.start_error();
    // The stop, or short of room or descriptors: the next run tries again.
    if (e == ECANCELED || e == EAGAIN || e == EMFILE || e == ENFILE || e == ENOMEM) return;
    probed_ = true;
    snprintf(no_way_, sizeof no_way_, "cannot start ping: %s", strerror(e));
}

void ping_commands::start_hosts(child_set& set, const config& cfg) {
    char count[16];
    char timeout[16];
    snprintf(count, sizeof count, "%d", config_ping_count(cfg));
    snprintf(timeout, sizeof timeout, "%d", config_ping_timeout(cfg));
    for (int i = 0; i < count_; ++i) {
        host_run& h = hosts_[i];
        figures_[i] = ping_unmeasured();
        h.figures = &figures_[i];
        h.id = -1;
        const char* host = cfg.ping_hosts[i];
        char name[32];
        snprintf(name, sizeof name, "ping:%d", i);
        if (set.alive(name)) {
            zeb_log(LOG_LVL_WARN, "ping %s still running from an earlier pass", host);
            continue;
        }
        // "--": a host text that starts with '-' is a name, never an option.
        const char* const argv[] = {"ping", "-c", count, "-W", timeout, "--", host, nullptr};
        child_spec spec;
        spec.argv = argv;
        spec.stderr_to_null = true;
        spec.name = name;
        spec.timeout_s = ping_pass_bound_s(cfg);
        spec.lines = &h;
        h.id = set.start(spec);
        if (h.id < 0) {
            g_start_failure.failed("cannot start ping: %s", strerror(set.start_error()));
            continue;
        }
        g_start_failure.worked();
        figures_[i] = ping_no_reply();
    }
}

bool ping_commands::advance(child_set& set, const config&) {
    if (probe_.id >= 0 && set.done(probe_.id)) {
        child_result r = set.take(probe_.id);
        probe_.id = -1;
        if (r.stopped) {
            stopped_ = true;
        } else {
            probed_ = true;
            if (!probe_.printed && r.started && WIFEXITED(r.status))
                snprintf(no_way_, sizeof no_way_, "ping exits with status %d before it sends",
                         WEXITSTATUS(r.status));
            else if (!probe_.printed)
                snprintf(no_way_, sizeof no_way_, "ping ends before it sends");
        }
    }
    bool over = probe_.id < 0;
    for (int i = 0; i < count_; ++i) {
        host_run& h = hosts_[i];
        if (h.id < 0) continue;
        if (!set.done(h.id)) {
            over = false;
            continue;
        }
        child_result r = set.take(h.id);
        h.id = -1;
        if (r.stopped) stopped_ = true;
        // Killed at its deadline: whatever summary it printed stands.
    }
    return over;
}

void ping_commands::stop(child_set& set) {
    // The set has killed them: their results are dropped unread.
    auto drop = [&set](int& id) {
        if (id < 0) return;
        set.abandon(id);
        set.take(id);
        id = -1;
    };
    drop(probe_.id);
    for (int i = 0; i < count_; ++i) drop(hosts_[i].id);
    count_ = 0;
}

bool ping_commands::report(kv_msg& msg, const config& cfg) {
    msg.count = 0;
    if (stopped_ || count_ <= 0 || no_way() != nullptr) return false;
    return ping_report(msg, cfg, figures_, clock_now());
}
