// Pitch to phase increment and pitch to frequency, from the module-wide tables.
#pragma once

#include <cstdint>

#include "osc_tables.h"
#include "rounding.h"

namespace vx::osc {

// The phase increment (cycles per sample) of a pitch sample x under Oct: 13.75 Hz x 2^(10 x) / sample rate,
// with the fraction of a 1/256 octave step interpolated. 2560 x is split with the rounding mode in force (the
// caller's: nearest for Block, floor inside the Oct loops). Pitches beyond about -30 V .. +31 V (and NaN) clamp to
// the ends of the table range.
inline double octaveIncrement(float x) {
    constexpr double kLowest = -7680.0;          // octaveTable[0]
    constexpr double kHighest = 7935.0 + 0.5;    // just inside octaveTable[60] whatever the rounding
    double y = 2560.0 * static_cast<double>(x);
    if (!(y >= kLowest)) y = kLowest;
    if (y > kHighest) y = kHighest;
    int32_t n = convertInCurrentMode(y);
    if (n > 7935) n = 7935;
    const double r = y - n;
    const ExpStep& step = gTables.expStepTable[n & 255];
    return (r * step.delta + step.base) * gTables.octaveTable[(n >> 8) + 30];
}

// The frequency in Hz of a pitch sample x under Oct, quantised to 1/120 octave; the index rounds to nearest
// (the caller runs it in the default mode) and clamps to the table.
inline double pitchToHz(float x) {
    double index = 1200.0 * static_cast<double>(x) + 3600.0;
    if (!(index >= 0.0)) index = 0.0;
    if (index > kPitchHzPoints - 1) index = kPitchHzPoints - 1;
    return gTables.pitchHzTable[convertInCurrentMode(index)];
}

} // namespace vx::osc
