// The HQ build's restart residuals against what a band-limited restart must give: the corrected break moves with
// the crossing continuously (no jump as the crossing passes a sample, none where the reach ends), and the
// corrections sum as those of any break whose kernel sums to one over the samples do.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "restart_residuals.h"

namespace vx::test {
namespace {

using osc::kRestartAfter;
using osc::kRestartReach;
using osc::RestartResiduals;
constexpr int kOrders = RestartResiduals::kOrders;

// The corrections of a restart `passed` before a sample that breaks the wave by order n alone, by one.
void spreadUnitBreak(int n, double passed, double (&before)[kRestartReach], double (&after)[kRestartAfter]) {
    double breaks[kOrders] = {};
    breaks[n] = 1.0;
    RestartResiduals::get().spread(breaks, passed, before, after);
}

// Sample j (-4 .. 8) of a wave that breaks by t^n/n! at sample time `crossing`, with the restart's corrections:
// the module renders sample j plain (the old wave before the first sample after the crossing, the new from it on)
// and adds what spread gives.
double corrected(int n, double crossing, int j) {
    const int first = static_cast<int>(std::floor(crossing)) + 1; // the first sample that holds the new wave
    const double passed = first - crossing;                        // (0, 1]
    double before[kRestartReach], after[kRestartAfter];
    spreadUnitBreak(n, passed, before, after);
    const double t = j - crossing;
    double value = 0.0;
    if (j >= first) value = std::pow(t, n) / std::tgamma(n + 1.0);
    if (j < first && first - j <= kRestartReach) value += before[first - j - 1];
    if (j >= first && j - first < kRestartAfter) value += after[j - first];
    return value;
}

// The smoothed break is as smooth as its kernel: a crossing moved by 1e-9 of a sample moves no corrected sample by
// more than 1e-6 (its slopes are below ten; the rest is the tables' integration, which leaves the curvature's
// residual at 2e-7 where it is cut off), wherever the crossing lies against the samples. A break kept plain at a
// sample, or a residual cut off before it has ended, would jump there by up to the break itself.
TEST(RestartResiduals, TheCorrectedBreakMovesContinuouslyWithTheCrossing) {
    constexpr double kNudge = 1e-9, kTolerance = 1e-6;
    for (int n = 0; n < kOrders; ++n)
        for (const double crossing : {0.0, 0.5, 0.3, 1.0 / 1024.0, 1.0 / 4096.0, 1.0 - 1.0 / 1024.0, 1.0 - 1.0 / 2048.0})
            for (int j = -4; j <= 8; ++j) {
                const double at = corrected(n, crossing, j);
                EXPECT_NEAR(corrected(n, crossing - kNudge, j), at, kTolerance)
                    << "order " << n << ", crossing " << crossing << " less a nudge, sample " << j;
                EXPECT_NEAR(corrected(n, crossing + kNudge, j), at, kTolerance)
                    << "order " << n << ", crossing " << crossing << " and a nudge, sample " << j;
            }
}

// Summed over the samples, the corrections of a break of order n at `passed` are B_{n+1}(passed)/(n+1)! (B the
// Bernoulli polynomial: what sampling the plain break lacks, the same for every kernel whose copies a sample apart
// sum to one) plus the integral of the residual: 0 for the step (the smoothed step is centred on the crossing),
// the kernel's variance over two (1/4) for the slope, and for the curvature 3/4 (its later step, of weight 1/4,
// lies three samples on). A kernel placed or scaled wrongly against the samples, or a restart counted from the
// wrong sample, sums otherwise.
TEST(RestartResiduals, TheCorrectionsSumAsABandLimitedBreaksDo) {
    // The tables' trapezoid integration and linear interpolation: below 1e-7 for the step, 1.4e-6 for the
    // curvature (integrated three times, and its later step's weight from the kernel's moments).
    constexpr double kTolerance = 5e-6;
    auto bernoulli = [](int n, double x) {
        switch (n) {
        case 1: return x - 0.5;
        case 2: return x * x - x + 1.0 / 6.0;
        default: return x * x * x - 1.5 * x * x + 0.5 * x;
        }
    };
    const double integral[kOrders] = {0.0, 0.25, 0.75};
    for (int n = 0; n < kOrders; ++n)
        for (const double passed : {1e-6, 0.1, 0.25, 0.5, 0.61, 0.9, 1.0 - 1.0 / 1024.0, 1.0 - 1.0 / 4096.0, 1.0}) {
            double before[kRestartReach], after[kRestartAfter];
            spreadUnitBreak(n, passed, before, after);
            double sum = 0.0;
            for (const double c : before) sum += c;
            for (const double c : after) sum += c;
            EXPECT_NEAR(sum, integral[n] + bernoulli(n + 1, passed) / std::tgamma(n + 2.0), kTolerance)
                << "order " << n << ", passed " << passed;
        }
}

} // namespace
} // namespace vx::test
