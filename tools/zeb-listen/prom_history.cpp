#include "prom_history.h"

#include <algorithm>
#include <cmath>

namespace {

// The step a time falls in.
long long step_of(double at) {
    return static_cast<long long>(std::floor(at / k_prom_ring_step));
}

prom_point point_of(double at, double value) {
    return {static_cast<uint32_t>(std::clamp(at, 0.0, 4294967295.0)), static_cast<float>(value)};
}

prom_point& point_at(const prom_ring& r, size_t i) {
    return r.points[(r.first + i) % k_prom_ring_points];
}

}  // namespace

static_assert(k_prom_ring_points <= 255, "first and count are bytes");

bool prom_ring_family(uint16_t family) {
    return family == PROM_F_CPU_USAGE || family == PROM_F_MEM_PERCENT || family == PROM_F_LOAD1 ||
           family == PROM_F_DISK_PERCENT;
}

prom_ring prom_ring_start(uint16_t family, std::string_view labels) {
    prom_ring r;
    r.family = family;
    r.labels = labels;
    r.labels.shrink_to_fit();
    r.points = std::make_unique<prom_point[]>(k_prom_ring_points);
    return r;
}

size_t prom_ring_bytes(const prom_ring& r) {
    // The labels' heap block when they are too long for the string itself.
    size_t labels = r.labels.capacity() > 15 ? r.labels.capacity() + 1 : 0;
    return sizeof(prom_ring) + k_prom_ring_points * sizeof(prom_point) + labels;
}

void prom_ring_add(prom_ring& r, double at, double value) {
    prom_point p = point_of(at, value);
    if (r.count > 0) {
        prom_point& last = point_at(r, r.count - 1u);
        if (p.at < last.at) return;
        if (step_of(p.at) == step_of(last.at)) {
            last = p;
            return;
        }
    }
    if (r.count < k_prom_ring_points) {
        point_at(r, r.count++) = p;
        return;
    }
    r.points[r.first] = p;
    r.first = static_cast<uint8_t>((r.first + 1) % k_prom_ring_points);
}

std::vector<prom_point> prom_ring_recent(const prom_ring& r, double now) {
    std::vector<prom_point> out;
    for (size_t i = 0; i < r.count; i++) {
        const prom_point& p = point_at(r, i);
        if (now - p.at <= 3600) out.push_back(p);
    }
    return out;
}

// Values hold no blank, so the last "} " ends the labels, whatever '}' a
// label value holds.
std::string_view prom_sample_labels(std::string_view sample) {
    size_t end = sample.rfind("} ");
    return end == std::string_view::npos ? std::string_view() : sample.substr(0, end);
}

std::string_view prom_sample_value(std::string_view sample) {
    size_t end = sample.rfind("} ");
    return end == std::string_view::npos ? std::string_view() : sample.substr(end + 2);
}
