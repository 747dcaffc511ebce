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

// The points + 1 points (512 in the exact oscillator, 16384 in the HQ one) of a waveform band-limited to n
// harmonics (waveform 0: the sine, 0.5 sin).
inline std::vector<double> referenceTable(int waveform, int n, int points = 512) {
    std::vector<double> table(points + 1, 0.0);
    const double s = waveform == 0 ? 0.0 : normalisation(waveform);
    for (int j = 0; j <= points; ++j) {
        if (waveform == 0) {
            table[j] = 0.5 * std::sin(2.0 * std::numbers::pi * j / points);
            continue;
        }
        for (int h = 1; h <= n; ++h)
            table[j] += rawAmplitude(waveform, h) * s * 0.5 *
                        std::sin(2.0 * std::numbers::pi * static_cast<double>((static_cast<long long>(h) * j) % points) / points);
    }
    return table;
}

// Linear interpolation in a cycle of table.size() - 1 points at x cycles.
inline double referenceLookup(const std::vector<double>& table, double x) {
    const long long points = static_cast<long long>(table.size()) - 1;
    const double y = static_cast<double>(points) * x;
    const double n = std::floor(y);
    const double f = y - n;
    const int i = static_cast<int>(static_cast<long long>(n) & (points - 1));
    return table[i] + f * (table[i + 1] - table[i]);
}

// The two builds of the oscillator: the deliverable and its table length.
struct OscVariant {
    const char* deliverable;
    int points;
};
inline constexpr OscVariant kOscVariants[] = {{"audio_osc_a", 512}, {"audio_osc_a_hq", 16384}};

} // namespace vx::test
