// The HQ build's band-limited hard-sync restart: what the samples about a restart need added so that the break it
// makes in the waveform is the break smoothed, not the break sampled.
//
// A restart breaks the waveform from where the old phase had got to, to phase 0. Each order n of the break (a step
// in value, a change of slope, of curvature) is the plain break t^n/n! (t > 0: the samples since the restart); the
// band-limited one is that break smoothed by a quintic B-spline centred on it (six unit boxes convolved: three
// samples each side). The residual of order n is the difference, smoothed less plain, at t.
//
// Past the kernel, a smoothed break of order 2 stays a constant above the plain one (the kernel has a variance).
// The residual takes that away with a step smoothed by the same B-spline three samples later, so that it ends three
// samples after the kernel and reaches no further back than orders 0 and 1 do: a restart near a call's start loses
// no more than its step and slope corrections. (A third order measured cleaner for a sine master, but the Taylor
// terms it rests on fail where a few harmonics of a high pitch curve hard at the restart: peaks of three times the
// wave's.) What the later breaks change is itself smoothed by the kernel, so the corrected wave differs from the
// ideal one by a smooth term, not an alias. Tabulated every 1/1024 of a sample when the first HQ instance opens,
// read by linear interpolation.
#pragma once

#include <cstddef>
#include <vector>

namespace vx::osc {

// The samples the residuals reach before a restart (the kernel's half width), and from it on (the kernel and its
// later copy).
inline constexpr int kRestartReach = 3;
inline constexpr int kRestartAfter = 2 * kRestartReach;

class RestartResiduals {
public:
    static constexpr int kOrders = 3;
    static constexpr int kPerSample = 1024; // table points a sample
    static constexpr std::size_t kPoints = (kRestartReach + kRestartAfter) * kPerSample + 1; // t = i / 1024 - 3

    // The process's one copy, built on the first call (an HQ instance's open, never a routine).
    static const RestartResiduals& get();

    // The sum over the orders of breaks[n] x the residual of order n, at t samples from the restart.
    double at(const double (&breaks)[kOrders], double t) const {
        const double y = (t + kRestartReach) * kPerSample;
        if (!(y >= 0.0) || y >= static_cast<double>(kPoints - 1)) return 0.0;
        const auto i = static_cast<std::size_t>(y);
        const double f = y - static_cast<double>(i);
        double sum = 0.0;
        for (int n = 0; n < kOrders; ++n) {
            const std::vector<double>& table = tables_[n];
            sum += breaks[n] * (table[i] + f * (table[i + 1] - table[i]));
        }
        return sum;
    }

    // What a restart `passed` (0 < passed <= 1) of a sample before some sample s, breaking the waveform by
    // `breaks` (new less old, per sample), adds to the samples about it: before[k - 1] to sample s - k, which holds
    // the old wave, and after[k] to sample s + k, which holds the new one.
    void spread(const double (&breaks)[kOrders], double passed, double (&before)[kRestartReach],
                double (&after)[kRestartAfter]) const {
        for (int k = 1; k <= kRestartReach; ++k) before[k - 1] = at(breaks, passed - k);
        // The order-0 table takes the step at t = 0, and its last segment before that point runs into it; the
        // sample just before a restart passed less than a table point after it (passed 1: a sync input rising
        // from exactly 0) holds the old wave, so it reads that segment with the step not taken.
        const double y = (passed - 1 + kRestartReach) * kPerSample;
        constexpr double kLastBefore = kRestartReach * kPerSample - 1;
        if (y > kLastBefore) before[0] += breaks[0] * (y - kLastBefore);
        for (int k = 0; k < kRestartAfter; ++k) after[k] = at(breaks, passed + k);
    }

private:
    RestartResiduals();

    std::vector<double> tables_[kOrders];
};

} // namespace vx::osc
