/*
 * Puts a number on aliasing: a stretch of the signal loses its mean, is windowed and transformed,
 * and the bins above DC up to half the rate add their power to one of two sums, near a harmonic or
 * not. The answer is the second over the first in decibels. The fft helper works in place and
 * needs a power-of-two length, so points must be one.
 */
#include "alias_measure.h"

#include <cmath>
#include <complex>
#include <limits>
#include <numbers>

namespace vx::test {
namespace {

constexpr double kKaiserBeta = 26.0;
constexpr double kHarmonicBins = 12.0;

// In-place radix-2 transform; x.size() a power of two.
void fft(std::vector<std::complex<double>>& x) {
    const std::size_t n = x.size();
    // j runs through the indices with their bits reversed, and i < j swaps each pair once. With n
    // = 8, i = 1 meets j = 4 and swaps; i = 4 meets j = 1 and does not.
    for (std::size_t i = 1, j = 0; i < n; ++i) {
        std::size_t bit = n >> 1;
        for (; j & bit; bit >>= 1) j ^= bit;
        j ^= bit;
        if (i < j) std::swap(x[i], x[j]);
    }
    for (std::size_t length = 2; length <= n; length <<= 1) {
        const double angle = -2.0 * std::numbers::pi / static_cast<double>(length);
        for (std::size_t start = 0; start < n; start += length)
            for (std::size_t k = 0; k < length / 2; ++k) {
                const std::complex<double> w = std::polar(1.0, angle * static_cast<double>(k));
                const std::complex<double> a = x[start + k], b = x[start + k + length / 2] * w;
                x[start + k] = a + b;
                x[start + k + length / 2] = a - b;
            }
    }
}

} // namespace

double aliasToSignalDb(const std::vector<float>& signal, std::size_t from, std::size_t points, double rate, double f0) {
    if (from + points > signal.size() || points < 2) return std::numeric_limits<double>::quiet_NaN();
    double mean = 0.0;
    for (std::size_t i = 0; i < points; ++i) mean += signal[from + i];
    mean /= static_cast<double>(points);
    std::vector<std::complex<double>> x(points);
    const double i0Beta = std::cyl_bessel_i(0.0, kKaiserBeta);
    for (std::size_t i = 0; i < points; ++i) {
        const double r = 2.0 * static_cast<double>(i) / static_cast<double>(points - 1) - 1.0;
        const double window = std::cyl_bessel_i(0.0, kKaiserBeta * std::sqrt(std::max(0.0, 1.0 - r * r))) / i0Beta;
        x[i] = (signal[from + i] - mean) * window;
    }
    fft(x);
    const double binHz = rate / static_cast<double>(points), band = kHarmonicBins * binHz;
    double harmonic = 0.0, alias = 0.0;
    for (std::size_t k = 0; k <= points / 2; ++k) {
        const double hz = static_cast<double>(k) * binHz, power = std::norm(x[k]);
        if (hz <= band) continue; // DC
        // Bins below half of f0 would round to harmonic 0; they are held against the fundamental
        // instead.
        const double nearest = std::max(1.0, std::round(hz / f0));
        const bool onHarmonic = std::fabs(hz - nearest * f0) <= band && nearest * f0 < rate / 2.0;
        (onHarmonic ? harmonic : alias) += power;
    }
    // The floor keeps the logarithm finite when no power counted as alias.
    return 10.0 * std::log10(std::max(alias, 1e-300) / harmonic);
}

} // namespace vx::test
