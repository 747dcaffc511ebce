// The oscillator's waveforms computed in the test from their definitions: amplitude series, normalisation and
// the sum of harmonics at each table point, in double precision.
#pragma once

#include <cmath>
#include <numbers>
#include <vector>

namespace vx::test {

// a(h) before normalisation, h = 1..256, for list values 1 (Saw) .. 10 (Cluster2).
inline double rawAmplitude(int waveform, int h) {
    const bool odd = h % 2 == 1;
    const int m = (h - 1) / 2;
    switch (waveform) {
    case 1: return -1.0 / h;
    case 2: return 1.0 / h;
    case 3: return std::pow(0.5, h - 1);
    case 4: return std::pow(0.8, h - 1);
    case 5: return odd ? 1.0 / h : 0.0;
    case 6: return odd ? (m % 2 ? -1.0 : 1.0) / (double(h) * h) : 0.0;
    case 7: return odd ? (m % 2 ? -1.0 : 1.0) / ((1 + 0.75 * m) * (1 + 0.75 * m)) : 0.0;
    case 8: return (h & (h - 1)) == 0 ? 1.0 / h : 0.0;
    case 9: return (h % 4 == 1 || h % 4 == 2) ? 1.0 / h : 0.0;
    case 10: return (h % 4 == 0 || h % 4 == 1) ? 1.0 / h : 0.0;
    default: return 0.0;
    }
}

inline double normalisation(int waveform) {
    double sum = 0.0;
    for (int h = 1; h <= 256; ++h) sum += std::fabs(rawAmplitude(waveform, h)) / h;
    return 1.0 / sum;
}

// The 513 points of a waveform band-limited to n harmonics (waveform 0: the sine, 0.5 sin).
inline std::vector<double> referenceTable(int waveform, int n) {
    std::vector<double> table(513, 0.0);
    const double s = waveform == 0 ? 0.0 : normalisation(waveform);
    for (int j = 0; j <= 512; ++j) {
        if (waveform == 0) {
            table[j] = 0.5 * std::sin(2.0 * std::numbers::pi * j / 512.0);
            continue;
        }
        for (int h = 1; h <= n; ++h)
            table[j] += rawAmplitude(waveform, h) * s * 0.5 * std::sin(2.0 * std::numbers::pi * ((h * j) % 512) / 512.0);
    }
    return table;
}

// Linear interpolation in a 512-point cycle at x cycles.
inline double referenceLookup(const std::vector<double>& table, double x) {
    const double y = 512.0 * x;
    const double n = std::floor(y);
    const double f = y - n;
    const int i = static_cast<int>(static_cast<long long>(n) & 511);
    return table[i] + f * (table[i + 1] - table[i]);
}

} // namespace vx::test
