// Pitch to phase increment and pitch to frequency, from the tables an instance opened (RateTables).
#pragma once

#include <cstdint>

#include "lanes.h"
#include "osc_tables.h"
#include "rounding.h"

namespace vx::osc {

// The phase increments (cycles per sample) of pitch samples x under Oct, a lane at a time: 13.75 Hz x 2^(10 x) /
// sample rate, with the fraction of a 1/256 octave step interpolated. 2560 x is split with the rounding mode in
// force (the caller's: nearest for Block, floor inside the Oct loops). Pitches beyond about -30 V .. +31 V (and
// NaN) clamp to the ends of the table range.
template <class L>
typename L::Real octaveIncrements(const RateTables& rate, typename L::Real x) {
    using Real = typename L::Real;
    const Real lowest = L::set1(-7680.0);       // octaveTable[0]
    const Real highest = L::set1(7935.0 + 0.5); // just inside octaveTable[60] whatever the rounding
    Real y = L::mul(L::set1(2560.0), x);
    y = L::min(L::max(y, lowest), highest); // max first: a NaN pitch becomes the lowest
    const auto n = L::minInt(L::convert(y), 7935);
    const Real r = L::sub(y, L::toReal(n));
    Real delta, base;
    L::expStep(rate, n, delta, base);
    return L::mul(L::add(L::mul(r, delta), base), L::octave(rate, n));
}

inline double octaveIncrement(const RateTables& rate, float x) {
    return octaveIncrements<OneLane>(rate, static_cast<double>(x));
}

// The frequency in Hz of a pitch sample x under Oct, quantised to 1/120 octave; the index rounds to nearest
// (the caller runs it in the default mode) and clamps to the table.
inline double pitchToHz(const RateTables& rate, float x) {
    double index = 1200.0 * static_cast<double>(x) + 3600.0;
    if (!(index >= 0.0)) index = 0.0;
    if (index > kPitchHzPoints - 1) index = kPitchHzPoints - 1;
    return rate.pitchHz[convertInCurrentMode(index)];
}

} // namespace vx::osc
