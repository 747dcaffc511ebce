#include "restart_residuals.h"

#include <cmath>

namespace vx::osc {

namespace {

constexpr int kPerSample = RestartResiduals::kPerSample;
constexpr std::size_t kPoints = RestartResiduals::kPoints;
constexpr int kOrders = RestartResiduals::kOrders;
constexpr int kLate = kRestartAfter - kRestartReach; // samples the later kernel lies after the first

double spline(double t) { // the quintic B-spline, support [-3, 3]: sum of (-1)^k C(6, k) (t + 3 - k)+^5 / 5!
    constexpr double kBinomial[7] = {1, 6, 15, 20, 15, 6, 1};
    double sum = 0.0;
    for (int k = 0; k <= 6; ++k) {
        const double x = t + kRestartReach - k;
        if (x > 0.0) sum += (k % 2 ? -1.0 : 1.0) * kBinomial[k] * x * x * x * x * x;
    }
    return sum / 120.0;
}

// The kernel `late` samples after the break smoothing t^n/n! breaks, n = 0 .. kOrders - 1 (integrated n + 1
// times by the trapezoid rule), and its moment series m_j = (-1)^j mu_j / j!: past the kernel the smoothed break
// of order n is sum_j m_j t^(n-j)/(n-j)!.
struct Smoothed {
    std::vector<double> breaks[kOrders];
    double moments[kOrders]{};
};

Smoothed smooth(int late) {
    const double h = 1.0 / kPerSample;
    auto tAt = [&](std::size_t i) { return static_cast<double>(i) * h - kRestartReach; };
    auto kernel = [&](std::size_t i) { return spline(tAt(i) - late); };
    Smoothed s;
    for (auto& b : s.breaks) b.assign(kPoints, 0.0);
    for (std::size_t i = 1; i < kPoints; ++i) {
        s.breaks[0][i] = s.breaks[0][i - 1] + 0.5 * (kernel(i - 1) + kernel(i)) * h;
        for (int n = 1; n < kOrders; ++n)
            s.breaks[n][i] = s.breaks[n][i - 1] + 0.5 * (s.breaks[n - 1][i - 1] + s.breaks[n - 1][i]) * h;
    }
    double factorial = 1.0;
    for (int j = 0; j < kOrders; ++j) {
        if (j > 1) factorial *= j;
        double moment = 0.0;
        for (std::size_t i = 1; i < kPoints; ++i) moment += std::pow(tAt(i), j) * kernel(i) * h;
        s.moments[j] = (j % 2 ? -1.0 : 1.0) * moment / factorial;
    }
    return s;
}

} // namespace

const RestartResiduals& RestartResiduals::get() {
    static const RestartResiduals residuals;
    return residuals;
}

RestartResiduals::RestartResiduals() {
    const Smoothed centred = smooth(0), later = smooth(kLate);
    // The later breaks' weights a: past both kernels, sum_j a_j x later's smoothed break of order n - j must
    // equal centred's less the plain one, for every n; as series in x, a x later = centred - 1.
    double a[kOrders] = {};
    for (int j = 1; j < kOrders; ++j) {
        a[j] = centred.moments[j];
        for (int i = 1; i <= j; ++i) a[j] -= later.moments[i] * a[j - i];
    }
    const double h = 1.0 / kPerSample;
    for (int n = 0; n < kOrders; ++n) {
        std::vector<double>& table = tables_[n];
        table.assign(kPoints, 0.0);
        for (std::size_t i = 0; i < kPoints; ++i) {
            const double t = static_cast<double>(i) * h - kRestartReach;
            double plain = 0.0; // t^n/n! for t > 0 (the step at t = 0 itself counts as taken)
            if (t >= 0.0) {
                plain = 1.0;
                for (int q = 1; q <= n; ++q) plain *= t / q;
            }
            double compensation = 0.0;
            for (int j = 1; j <= n; ++j) compensation += a[j] * later.breaks[n - j][i];
            table[i] = centred.breaks[n][i] - plain - compensation;
        }
    }
}

} // namespace vx::osc
