// The recent past of a few series of each agent, for the page's
// sparklines: CPU use, memory use, the 1-minute load and each file
// system's use. One value per 30-second step (the latest one in it), the
// last 120 steps: an hour. A ring has a fixed size from its start, so the
// store counts exactly what it holds in its bounds. Pure; any thread;
// prom_ring_add allocates only when a ring starts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "prom_map.h"

constexpr size_t k_prom_ring_points = 120;
constexpr double k_prom_ring_step = 30;
// Rings take their room from the store's bounds, but never more than this
// share of them: the series come first. A machine with more file systems
// than its share holds shows sparklines for the first ones in its report.
constexpr size_t k_prom_rings_share = 4;        // of an agent's bytes: 64 KiB, some 60 rings
constexpr size_t k_prom_rings_total_share = 2;  // of the total: 32 MiB

// Eight bytes: a second is fine enough for an hour's line, and a float's
// seven digits for a line 360 points high.
struct prom_point {
    uint32_t at;  // monotonic seconds
    float value;
};

struct prom_ring {
    uint16_t family = 0;
    std::string labels;  // the sample's labels as the exposition has them: "" or ",mount=\"/\""
    std::unique_ptr<prom_point[]> points;
    uint8_t first = 0;  // the oldest point
    uint8_t count = 0;
};

// Whether a family's series get a ring.
bool prom_ring_family(uint16_t family);

// A new ring for family and labels, with room for all its points.
prom_ring prom_ring_start(uint16_t family, std::string_view labels);
// Memory a ring holds, as the store counts it.
size_t prom_ring_bytes(const prom_ring& r);
// The value at time at: replaces the latest point while within the same
// step, else is added, the oldest point giving way when the ring is full.
// Times that go back are ignored.
void prom_ring_add(prom_ring& r, double at, double value);
// The points no older than an hour before now, oldest first.
std::vector<prom_point> prom_ring_recent(const prom_ring& r, double now);

// The labels and the value text of a stored sample ("" and "60.2" for
// "} 60.2").
std::string_view prom_sample_labels(std::string_view sample);
std::string_view prom_sample_value(std::string_view sample);
