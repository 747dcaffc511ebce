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

#include <cmath>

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
        const bool negative = std::signbit(mSample);
        // The far side's rolloff r(x) for x = 2|m| on its side; the near side stays at 1.
        const double x = negative ? 1.0 + 2.0 * m : 1.0 - 2.0 * m;
        double far;
        if constexpr (L == Law::Peak1) {
            far = x;
        } else if constexpr (L == Law::Peak2) {
            far = x * x;
        } else {
            const double twoM = 2.0 * m;
            far = 1.0 - twoM * twoM;
        }
        return negative ? Gains{1.0, far} : Gains{far, 1.0};
    }
}

} // namespace vx::laws
