// The five gain-pair curves shared by the cross-mixer and the panner.
//
// A law turns a control sample m (nominal range -0.5 .. 0.5, i.e. -5 V .. +5 V) into a gain pair (a, b):
// a weighs signal A (the panner's left output), b weighs B (the right output). With c = m + 0.5:
//   Balanced  (1 - c, c)
//   Analogue  ((1 - c) + c(1 - c), c + c(1 - c))
//   Peak1     m >= 0: (1 - 2m, 1)        m < 0: (1, 1 + 2m)
//   Peak2     m >= 0: ((1 - 2m)^2, 1)    m < 0: (1, (1 + 2m)^2)
//   Peak3     m >= 0: (1 - (2m)^2, 1)    m < 0: (1, 1 - (2m)^2)
// "m < 0" is the float's sign bit, so -0.0 takes the negative branch (with the same gains as +0.0). Nothing is
// clamped: beyond +/-0.5 the formulas extend as they stand. Gains are doubles; only output samples are floats.
#pragma once

#include <bit>
#include <cmath>
#include <cstdint>

namespace vx::laws {

enum class Law { Balanced, Analogue, Peak1, Peak2, Peak3 };

struct Gains {
    double a;
    double b;
};

template <Law L>
inline Gains gains(float mSample) {
    const double m = mSample;
    if constexpr (L == Law::Balanced) {
        const double c = m + 0.5;
        return {1.0 - c, c};
    } else if constexpr (L == Law::Analogue) {
        const double c = m + 0.5;
        const double cross = c * (1.0 - c);
        return {(1.0 - c) + cross, c + cross};
    } else {
        // The far side's rolloff r(x) for x = 2|m| on its side; the near side stays at 1. Both sides are worked
        // out and the sign bit picks, bit for bit, so that a loop over samples has no branch and vectorises.
        const double below = 1.0 + 2.0 * m, above = 1.0 - 2.0 * m;
        const uint64_t negative = 0 - (std::bit_cast<uint64_t>(m) >> 63); // all ones for a set sign bit (m keeps the float's)
        auto pick = [negative](double whenNegative, double otherwise) {
            return std::bit_cast<double>((std::bit_cast<uint64_t>(whenNegative) & negative) |
                                         (std::bit_cast<uint64_t>(otherwise) & ~negative));
        };
        const double x = pick(below, above);
        double far;
        if constexpr (L == Law::Peak1) {
            far = x;
        } else if constexpr (L == Law::Peak2) {
            far = x * x;
        } else {
            const double twoM = 2.0 * m;
            far = 1.0 - twoM * twoM;
        }
        return {pick(1.0, far), pick(far, 1.0)};
    }
}

} // namespace vx::laws
