// The five gain laws written from their definitions, in double, for any control sample m: the gain of A (the
// panner's left side) and of B (its right side).
#pragma once

#include <cmath>
#include <cstdint>

namespace vx::test {

struct LawGains {
    double a, b;
};

// law: 0 Balanced, 1 Analogue, 2 Peak1, 3 Peak2, 4 Peak3. "m < 0" is the sign bit.
inline LawGains referenceLawGains(int16_t law, float mSample) {
    const double m = mSample, c = m + 0.5;
    const bool negative = std::signbit(mSample);
    const double x = negative ? 1.0 + 2.0 * m : 1.0 - 2.0 * m;
    double far = x;
    switch (law) {
    case 0: return {1.0 - c, c};
    case 1: return {(1.0 - c) + c * (1.0 - c), c + c * (1.0 - c)};
    case 3: far = x * x; break;
    case 4: far = 1.0 - (2.0 * m) * (2.0 * m); break;
    default: break;
    }
    return negative ? LawGains{1.0, far} : LawGains{far, 1.0};
}

} // namespace vx::test
