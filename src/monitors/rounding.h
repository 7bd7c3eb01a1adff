// round() as the C library has it (to the nearest whole number, halfway cases
// away from zero, the sign of zero kept), written out so that the agent needs
// no shared maths library: libm would be mapped for this one function and
// cost about 100 KB of Pss. Pure; any thread.
#pragma once

#include <cmath>
#include <cstdint>

constexpr double k_whole_above = 4503599627370496.0;  // 2^52: every double from here is whole

inline double round_half_away(double x) {
    // NaN, the infinities and |x| >= 2^52 are their own rounding.
    if (!(std::fabs(x) < k_whole_above)) return x;
    // Both exact: the cut toward zero, and x's fraction below 2^52.
    double whole = static_cast<double>(static_cast<int64_t>(x));
    if (std::fabs(x - whole) >= 0.5) whole += std::copysign(1.0, x);
    return std::copysign(whole, x);
}
