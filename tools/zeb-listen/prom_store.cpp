#include "prom_store.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string_view>
#include <utility>

#include "prom_text.h"
#include "protocol/numbers.h"
#include "protocol/text_escape.h"

namespace {

// One exposition line: name, {agent="..."}, the sample's text, newline.
size_t line_bytes(uint16_t f, const prom_agent& a, size_t text_len) {
    return strlen(k_prom_families[f].name) + strlen("{agent=\"\"") + a.label.size() + text_len + 1;
}

// The up and heartbeat lines are made at each scrape; their room is held
// for as long as the agent is kept.
size_t agent_fixed_bytes(const prom_agent& a) {
    constexpr size_t k_value_room = 24;
    return line_bytes(PROM_F_AGENT_UP, a, 3) +
           line_bytes(PROM_F_AGENT_HEARTBEAT, a, 2 + k_value_room);
}

}  // namespace

prom_store::prom_store(prom_limits limits, log_fn log) : limits_(limits), log_(std::move(log)) {}

void prom_store::declare_ignored(const std::string& reason) {
    for (const auto& r : ignored_more_)
        if (r.first == reason) return;
    ignored_more_.emplace_back(reason, 0);
}

void prom_store::count_ignored(const std::string& reason) {
    declare_ignored(reason);
    for (auto& r : ignored_more_)
        if (r.first == reason) r.second++;
}

void prom_store::count_datagram(bool decoded) {
    datagrams_++;
    if (!decoded) undecodable_++;
}

std::string prom_store::total_note() const {
    return "metrics: " + std::to_string(limits_.max_total_bytes >> 20) +
           " MiB of series kept in all; further series are not kept";
}

void prom_store::note(bool& noted, const std::string& text) {
    if (noted) return;
    noted = true;
    if (log_) log_(text);
}

namespace {

// Agents are kept by their name as the agent label shows it: two names that
// differ only in bytes that are not UTF-8 (both shown as U+FFFD) would give
// the same series twice, which spoils the whole scrape.
std::string agent_key(const char* name) {
    std::string key;
    prom_append_label_value(key, name);
    return key;
}

// The heartbeat interval an agent announced, as far as it is believed: an
// agent claiming years must still go stale within the hour. Text that is no
// number leaves the last one.
double believed_interval(const char* text, double last) {
    int64_t v = 0;
    switch (number_int64(text, &v)) {
        case NUMBER_OK:
            return static_cast<double>(std::clamp<int64_t>(v, 1, k_prom_longest_interval));
        case NUMBER_OUT_OF_RANGE:
            return text[0] == '-' ? 1 : k_prom_longest_interval;
        default:
            return last;
    }
}

}  // namespace

prom_agent* prom_store::find_agent(const kv_msg& msg, const std::string& source, int port) {
    const char* name = kv_find(msg, "name");
    if (name != nullptr) {
        auto it = agents_.find(agent_key(name));
        return it != agents_.end() ? &it->second : nullptr;
    }
    auto it = by_source_.find({source, port});
    return it != by_source_.end() ? it->second : nullptr;
}

void prom_store::move_agent(prom_agent& a, const std::string& source, int port) {
    auto [it, added] = by_source_.try_emplace({source, port}, &a);
    if (!added && it->second == &a) return;
    if (a.port != port || a.source != source) forget_source(a);
    it->second = &a;
    a.source = source;
    a.port = port;
}

void prom_store::forget_source(const prom_agent& a) {
    auto it = by_source_.find({a.source, a.port});
    if (it != by_source_.end() && it->second == &a) by_source_.erase(it);
}

prom_agent* prom_store::add_agent(const char* name) {
    bool evicting = agents_.size() >= limits_.max_agents && !by_heard_.empty();
    if (evicting) {
        // The one heard from longest ago makes room, whatever interval it
        // claimed: a flood of forged agents that never go stale must not
        // keep a real one out for good.
        prom_agent* oldest = by_heard_.front();
        by_heard_.pop_front();
        total_bytes_ -= oldest->bytes;
        ring_bytes_ -= oldest->ring_bytes;
        forget_source(*oldest);
        agents_.erase(agents_.find(oldest->label));
        evicted_++;
        note(table_noted_, "metrics: " + std::to_string(limits_.max_agents) +
                               " agents kept; each further one takes the place of the one "
                               "heard from longest ago");
    }
    prom_agent a;
    a.label = agent_key(name);
    a.bytes = agent_fixed_bytes(a);
    if (total_bytes_ + a.bytes > limits_.max_total_bytes) {
        ignored_full_++;
        note(total_noted_, total_note());
        return nullptr;
    }
    total_bytes_ += a.bytes;
    if (!evicting) table_noted_ = false;
    std::string key = a.label;
    prom_agent* added = &agents_.emplace(std::move(key), std::move(a)).first->second;
    added->heard_pos = by_heard_.insert(by_heard_.end(), added);
    return added;
}

// Replaces the agent's report of that kind with r, keeping of r what fits
// its bounds, in report order.
void prom_store::store(prom_agent& a, prom_source s, prom_report& r) {
    prom_report& old = a.reports[s];
    size_t series_room = limits_.max_series_per_agent - (a.series - old.samples.size());
    size_t agent_room =
        limits_.max_agent_bytes - std::min(limits_.max_agent_bytes, a.bytes - old.bytes);
    size_t total_room =
        limits_.max_total_bytes - std::min(limits_.max_total_bytes, total_bytes_ - old.bytes);
    size_t kept = 0, bytes = 0;
    bool agent_bound = false;
    while (kept < r.samples.size()) {
        size_t b = line_bytes(r.samples[kept].family, a, r.samples[kept].len);
        if (kept >= series_room || bytes + b > agent_room) {
            agent_bound = true;
            break;
        }
        if (bytes + b > total_room) break;
        bytes += b;
        kept++;
    }
    r.bytes = bytes;
    if (kept < r.samples.size()) {
        dropped_series_ += r.samples.size() - kept;
        if (agent_bound) {
            std::string who;
            human_append_text(who, a.label);
            note(a.limit_noted, "metrics: agent " + who + " has more than " +
                                    std::to_string(limits_.max_series_per_agent) + " series or " +
                                    std::to_string(limits_.max_agent_bytes >> 10) +
                                    " KiB of them; the rest of its reports is not kept");
        } else {
            note(total_noted_, total_note());
        }
        prom_report compact;
        for (size_t i = 0; i < kept; i++) {
            const auto& smp = r.samples[i];
            compact.samples.push_back(
                {smp.family, static_cast<uint32_t>(compact.text.size()), smp.len});
            compact.text.append(r.text, smp.off, smp.len);
        }
        compact.bytes = bytes;
        r = std::move(compact);
    }
    std::stable_sort(r.samples.begin(), r.samples.end(),
                     [](const auto& x, const auto& y) { return x.family < y.family; });
    // Kept until the next report of its kind: no room left over from building.
    r.text.shrink_to_fit();
    r.samples.shrink_to_fit();
    a.series = a.series - old.samples.size() + r.samples.size();
    a.bytes = a.bytes - old.bytes + r.bytes;
    total_bytes_ = total_bytes_ - old.bytes + r.bytes;
    old = std::move(r);
}

void prom_store::drop_reports(prom_agent& a) {
    for (prom_report& r : a.reports) {
        a.bytes -= r.bytes;
        total_bytes_ -= r.bytes;
        r = prom_report{};
    }
    a.series = 0;
    a.bytes -= a.ring_bytes;
    total_bytes_ -= a.ring_bytes;
    ring_bytes_ -= a.ring_bytes;
    a.ring_bytes = 0;
    a.rings.clear();
    a.rings.shrink_to_fit();
    a.bytes -= a.output_bytes;
    total_bytes_ -= a.output_bytes;
    a.output_bytes = 0;
    a.outputs.clear();
    a.outputs.shrink_to_fit();
}

// The output lines of the agent's checks, as far as the bounds leave room.
void prom_store::keep_outputs(prom_agent& a, const kv_msg& msg) {
    a.bytes -= a.output_bytes;
    total_bytes_ -= a.output_bytes;
    a.output_bytes = 0;
    std::vector<prom_check_output> all;
    prom_check_outputs(msg, all);
    std::vector<prom_check_output> kept;
    for (auto& o : all) {
        if (o.output.size() > k_prom_output_bytes) o.output.resize(k_prom_output_bytes);
        o.check.shrink_to_fit();
        o.output.shrink_to_fit();
        size_t b = sizeof(prom_check_output) + o.check.capacity() + o.output.capacity();
        if (a.bytes + a.output_bytes + b > limits_.max_agent_bytes ||
            total_bytes_ + a.output_bytes + b > limits_.max_total_bytes)
            break;
        a.output_bytes += b;
        kept.push_back(std::move(o));
    }
    kept.shrink_to_fit();
    a.outputs = std::move(kept);
    a.bytes += a.output_bytes;
    total_bytes_ += a.output_bytes;
}

// The rings of the report of kind s follow its latest values: a series that
// is new gets one while the bounds leave room for it, one that is gone
// loses its own.
void prom_store::keep_rings(prom_agent& a, prom_source s, double now) {
    const prom_report& r = a.reports[s];
    std::vector<prom_ring> old = std::move(a.rings);
    std::vector<prom_ring> kept;
    // Rings of other kinds of report stay as they are.
    for (prom_ring& g : old)
        if (k_prom_families[g.family].source != s) kept.push_back(std::move(g));
    size_t agent_ring_room = limits_.max_agent_bytes / k_prom_rings_share;
    size_t total_ring_room = limits_.max_total_bytes / k_prom_rings_total_share;
    size_t freed = 0;  // the bytes of the old rings of this kind
    for (const prom_ring& g : old)
        if (g.points != nullptr) freed += prom_ring_bytes(g);
    a.ring_bytes -= freed;
    a.bytes -= freed;
    total_bytes_ -= freed;
    ring_bytes_ -= freed;
    for (const auto& smp : r.samples) {
        if (!prom_ring_family(smp.family)) continue;
        std::string_view text = r.sample_text(smp);
        double v = 0;
        if (number_double(prom_sample_value(text), &v) != NUMBER_OK) continue;
        std::string_view labels = prom_sample_labels(text);
        prom_ring* g = nullptr;
        for (prom_ring& o : old)
            if (o.points != nullptr && o.family == smp.family && o.labels == labels) g = &o;
        prom_ring fresh;
        if (g == nullptr) {
            fresh = prom_ring_start(smp.family, labels);
            g = &fresh;
        }
        size_t b = prom_ring_bytes(*g);
        if (a.ring_bytes + b > agent_ring_room || ring_bytes_ + b > total_ring_room ||
            a.bytes + b > limits_.max_agent_bytes || total_bytes_ + b > limits_.max_total_bytes)
            continue;
        prom_ring_add(*g, now, v);
        kept.push_back(std::move(*g));
        a.ring_bytes += b;
        a.bytes += b;
        total_bytes_ += b;
        ring_bytes_ += b;
    }
    // Counted as one ring each: no spare room in the vector.
    kept.shrink_to_fit();
    a.rings = std::move(kept);
}

void prom_store::expire(prom_time now) {
    for (auto& [name, a] : agents_) {
        if (!a.expired && now.mono - a.heard >= k_prom_expire_intervals * a.interval) {
            drop_reports(a);
            a.expired = true;
        }
    }
}

void prom_store::ingest(const kv_msg& msg, const std::string& source, int port, prom_time now) {
    const char* type = kv_find(msg, "ID");
    if (type == nullptr) return;
    bool heartbeat_type = strcmp(type, "HTB") == 0;
    if (!heartbeat_type && strcmp(type, "PLG") != 0) return;

    prom_source kind = heartbeat_type ? PROM_HEARTBEAT : prom_plugin_source(kv_find(msg, "plugin"));

    prom_agent* a = find_agent(msg, source, port);
    const char* name = kv_find(msg, "name");
    if (a == nullptr && name == nullptr) {
        ignored_nameless_++;
        return;
    }
    if (a == nullptr && (a = add_agent(name)) == nullptr) return;
    if (name != nullptr) move_agent(*a, source, port);
    a->heard = now.mono;
    by_heard_.splice(by_heard_.end(), by_heard_, a->heard_pos);
    a->expired = false;
    a->stopped = heartbeat_type && kv_find(msg, "shutdown") != nullptr;

    prom_report r;
    if (heartbeat_type) {
        const char* interval = kv_find(msg, "interval");
        if (interval == nullptr) return;  // a notice or a command reply
        a->interval = believed_interval(interval, a->interval);
        a->has_heartbeat = true;
        a->heartbeat_wall = now.wall;
        a->heartbeat_mono = now.mono;
        prom_map(PROM_HEARTBEAT, msg, r);
        store(*a, PROM_HEARTBEAT, r);
    } else if (kind != PROM_SOURCES) {
        prom_map(kind, msg, r);
        store(*a, kind, r);
        keep_rings(*a, kind, now.mono);
        if (kind == PROM_CHECKS) keep_outputs(*a, msg);
    }
}

namespace {

void append_family_header(std::string& out, uint16_t f) {
    prom_append_header(out, k_prom_families[f].name, k_prom_families[f].type,
                       k_prom_families[f].help);
}

void append_agent_line(std::string& out, uint16_t f, const prom_agent& a, std::string_view rest) {
    out += k_prom_families[f].name;
    out += "{agent=\"";
    out += a.label;
    out += '"';
    out += rest;
    out += '\n';
}

void append_counter(std::string& out, const char* name, const char* type, const char* help,
                    uint64_t v) {
    prom_append_header(out, name, type, help);
    out += name;
    out += ' ';
    out += std::to_string(v);
    out += '\n';
}

}  // namespace

void prom_store::render(std::string& out, prom_time now) {
    expire(now);
    if (!agents_.empty()) {
        append_family_header(out, PROM_F_AGENT_UP);
        for (const auto& [name, a] : agents_) {
            bool up = prom_agent_up(a, now);
            append_agent_line(out, PROM_F_AGENT_UP, a, up ? "} 1" : "} 0");
        }
    }
    bool header = false;
    for (const auto& [name, a] : agents_) {
        if (!a.has_heartbeat) continue;
        if (!header) append_family_header(out, PROM_F_AGENT_HEARTBEAT);
        header = true;
        std::string rest = "} ";
        prom_append_double(rest, std::round(a.heartbeat_wall * 1000) / 1000);
        append_agent_line(out, PROM_F_AGENT_HEARTBEAT, a, rest);
    }
    for (uint16_t f = 0; f < PROM_FAMILIES; f++) {
        if (!k_prom_families[f].kept) continue;
        header = false;
        prom_source s = k_prom_families[f].source;
        for (const auto& [name, a] : agents_) {
            const prom_report& r = a.reports[s];
            auto range =
                std::equal_range(r.samples.begin(), r.samples.end(), prom_report::sample{f, 0, 0},
                                 [](const auto& x, const auto& y) { return x.family < y.family; });
            for (auto it = range.first; it != range.second; ++it) {
                if (!header) append_family_header(out, f);
                header = true;
                append_agent_line(out, f, a, std::string_view(r.text).substr(it->off, it->len));
            }
        }
    }
    append_counter(out, "zeb_listen_datagrams_total", "counter", "Datagrams received.", datagrams_);
    append_counter(out, "zeb_listen_undecodable_datagrams_total", "counter",
                   "Datagrams that did not decode.", undecodable_);
    append_counter(out, "zeb_listen_agents", "gauge", "Agents kept.", agents_.size());
    prom_append_header(
        out, "zeb_listen_ignored_packets_total", "counter",
        "Packets not kept: no room for another agent, or no name from an unknown source.");
    out += "zeb_listen_ignored_packets_total{reason=\"agent_limit\"} " +
           std::to_string(ignored_full_) + "\n";
    out += "zeb_listen_ignored_packets_total{reason=\"no_name\"} " +
           std::to_string(ignored_nameless_) + "\n";
    for (const auto& [reason, n] : ignored_more_)
        out += "zeb_listen_ignored_packets_total{reason=\"" + reason + "\"} " + std::to_string(n) +
               "\n";
    append_counter(out, "zeb_listen_evicted_agents_total", "counter",
                   "Agents dropped to make room for a new one: the ones heard from longest ago.",
                   evicted_);
    append_counter(out, "zeb_listen_dropped_series_total", "counter",
                   "Series not kept because an agent or all together passed their bounds.",
                   dropped_series_);
}

bool prom_agent_up(const prom_agent& a, prom_time now) {
    return !a.stopped && now.mono - a.heard < k_prom_down_intervals * a.interval;
}
