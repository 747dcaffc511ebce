// A value moving from `from` at clock `start` to `to` over `length` samples, then holding `to`. The MIDI voices'
// pitch, envelopes and controllers move this way (a driven input's DriveChange is one), and so do the LV2 bridge's
// smoothed controls (along easedAt, between the same ends); each sample is worked out in double from the line's
// ends, so no error builds up along it.
//
// A line is straight, or (curve k > 0) exponentially shaped: at t samples in,
//   from + (to - from) * (1 - exp(-k t / length)) / (1 - exp(-k))
// which leaves `from` steeply and settles onto `to` exactly at `length`, as a capacitor charging towards a
// level a little beyond `to` would (k = kExponentialCurve for the envelopes' "exponential" shape).
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace vx::host {

inline constexpr double kExponentialCurve = 5.0;

struct VoltLine {
    double from = 0.0, to = 0.0;
    int64_t start = 0;
    int32_t length = 0;
    double curve = 0.0; // 0: straight

    double at(int64_t clock) const { return curve == 0.0 ? straightAt(clock) : curvedAt(clock); }
    double straightAt(int64_t clock) const {
        if (length <= 0) return to;
        const int64_t t = std::min<int64_t>(clock - start, length);
        return from + (to - from) * static_cast<double>(t) / length;
    }
    // The same ends joined by a smooth step (3t^2 - 2t^3 of the fraction t) instead of a straight line: no corner
    // where it starts or stops, so a gain or control moving along it adds nothing above the signal's own band. The
    // LV2 bridge moves its controls and fades this way.
    double easedAt(int64_t clock) const {
        if (length <= 0 || clock >= end()) return to;
        const double t = static_cast<double>(std::max<int64_t>(clock - start, 0)) / length;
        return from + (to - from) * (t * t * (3.0 - 2.0 * t));
    }
    double curvedAt(int64_t clock) const {
        if (length <= 0) return to;
        const int64_t t = std::min<int64_t>(clock - start, length);
        return from + (to - from) * (-std::expm1(-curve * static_cast<double>(t) / length)) / (-std::expm1(-curve));
    }
    int64_t end() const { return start + length; }
    // From its value at `clock` to `toVolts` over `samples` (at once for 0), shaped by `shape`.
    void moveTo(int64_t clock, double toVolts, int32_t samples, double shape = 0.0) {
        from = at(clock);
        to = toVolts;
        start = clock;
        length = samples;
        curve = shape;
    }
};

} // namespace vx::host
