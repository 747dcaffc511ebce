// A value moving in a straight line, in volts: from `from` at clock `start` to `to` over `length` samples, then
// holding `to`. The MIDI voices' pitch, gate and controllers move this way (the LV2 bridge's smoothed controls
// along easedAt, between the same ends); each sample is worked out in double from the line's ends, so no error builds up along it.
#pragma once

#include <algorithm>
#include <cstdint>

namespace vx::host {

struct VoltLine {
    double from = 0.0, to = 0.0;
    int64_t start = 0;
    int32_t length = 0;

    double at(int64_t clock) const {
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
    int64_t end() const { return start + length; }
    // From its value at `clock` to `toVolts` over `samples` (at once for 0).
    void moveTo(int64_t clock, double toVolts, int32_t samples) {
        from = at(clock);
        to = toVolts;
        start = clock;
        length = samples;
    }
};

} // namespace vx::host
