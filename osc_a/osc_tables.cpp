#include "osc_tables.h"

#include <cmath>
#include <memory>
#include <mutex>
#include <vector>
#include <numbers>

namespace vx::osc {

OscTables gTables{};

template <class T>
void buildSineTable() {
    float* sine = sineTable<T>();
    for (int i = 0; i <= T::kPoints; ++i)
        sine[i] = static_cast<float>(std::sin(i * (1.0 / T::kPoints) * 2.0 * std::numbers::pi) * 0.5);
}

void buildPitchHzTable() {
    for (int i = 0; i < kPitchHzPoints; ++i) {
        const float e = static_cast<float>((i - 3600) * (1.0 / 120.0));
        gTables.pitchHzTable[i] = static_cast<float>(std::exp2(static_cast<double>(e)) * 13.75);
    }
}

void buildPitchTables(RateTables& rate) {
    for (int m = 0; m <= 30; ++m) rate.octaveTable[30 + m] = static_cast<float>(std::ldexp(1.0, m));
    for (int m = 1; m <= 30; ++m) rate.octaveTable[30 - m] = static_cast<float>(1.0 / std::ldexp(1.0, m));
    const long double z = rate.zeroVoltIncrement;
    for (int i = 0; i <= 256; ++i) {
        const long double b = z * std::exp2(static_cast<long double>(i) / 256.0L);
        const long double c = z * std::exp2(static_cast<long double>(i + 1) / 256.0L);
        rate.expStepTable[i].base = static_cast<float>(b);
        rate.expStepTable[i].delta = static_cast<float>(c - b);
    }
}

void writeAmplitudeSeries(Waveform waveform) {
    float* a = gTables.harmonicAmplitudes;
    float running = 1.0f;     // Soft Ramp, Peak Ramp: the geometric series
    float r = 1.0f, s = 1.0f; // Triangle, Peak: the divisor and the alternating sign
    int powerOfTwo = 1;       // Octava
    for (int h = 1; h <= kMaxHarmonics; ++h) {
        const bool odd = (h % 2) == 1;
        float value = 0.0f;
        switch (waveform) {
        case kSaw: value = static_cast<float>(-1.0 / h); break;
        case kRamp: value = static_cast<float>(1.0 / h); break;
        case kSoftRamp:
            value = running;
            running = running * 0.5f;
            break;
        case kPeakRamp:
            value = running;
            running = running * 0.8f;
            break;
        case kSquare: value = odd ? static_cast<float>(1.0 / h) : 0.0f; break;
        case kTriangle:
        case kPeak:
            if (odd) {
                value = static_cast<float>((1.0 / (static_cast<double>(r) * r)) * s);
                r = r + (waveform == kTriangle ? 2.0f : 0.75f);
                s = -s;
            }
            break;
        case kOctava:
            if (h == powerOfTwo) {
                value = static_cast<float>(1.0 / h);
                powerOfTwo *= 2;
            }
            break;
        case kCluster1: value = ((h - 1) % 4 == 0 || (h - 1) % 4 == 1) ? static_cast<float>(1.0 / h) : 0.0f; break;
        case kCluster2: value = ((h - 1) % 4 == 0 || (h - 1) % 4 == 3) ? static_cast<float>(1.0 / h) : 0.0f; break;
        case kSine: break;
        }
        a[h - 1] = value;
    }
}

template <class T>
void buildHarmonicSet(float* set) {
    const float* sine = sineTable<T>();
    float* a = gTables.harmonicAmplitudes;
    double sum = 0.0;
    for (int h = 1; h <= kMaxHarmonics; ++h) sum += std::fabs(static_cast<double>(a[h - 1])) / h;
    const double scale = 1.0 / sum;
    for (int h = 0; h < kMaxHarmonics; ++h) a[h] = static_cast<float>(a[h] * scale);

    for (int j = 0; j <= T::kPoints; ++j) {
        double acc = 0.0;
        const int step = j % T::kPoints;
        int index = step;
        for (int h = 1; h <= kMaxHarmonics; ++h) {
            acc += static_cast<double>(sine[index]) * a[h - 1];
            set[static_cast<std::ptrdiff_t>(h - 1) * T::kStride + j] = static_cast<float>(acc);
            index = (index + step) % T::kPoints;
        }
    }
}

namespace {
std::mutex gBuilding;

// Every rate of shape T opened so far; an entry never moves or changes once made (instances keep its address).
template <class T>
std::vector<std::unique_ptr<RateTables>>& ratesOf() {
    static std::vector<std::unique_ptr<RateTables>> rates;
    return rates;
}

template <class T>
const RateTables* findLocked(float sampleRate) {
    for (const auto& rate : ratesOf<T>())
        if (rate->sampleRate == sampleRate || (std::isnan(rate->sampleRate) && std::isnan(sampleRate))) return rate.get();
    return nullptr;
}
} // namespace

template <class T>
const RateTables* findRateTables(float sampleRate) {
    std::lock_guard lock(gBuilding);
    return findLocked<T>(sampleRate);
}

template <class T>
const RateTables& openTables(float sampleRate, SharedTableRequest request, void* context) {
    std::lock_guard lock(gBuilding);
    if (!gTables.built) {
        buildPitchHzTable();
        gTables.built = true;
    }
    if (ratesOf<T>().empty()) buildSineTable<T>(); // the shape's first open
    if (const RateTables* known = findLocked<T>(sampleRate)) return *known;
    auto rate = std::make_unique<RateTables>();
    rate->sampleRate = sampleRate;
    rate->zeroVoltIncrement = 13.75 / static_cast<double>(sampleRate);
    buildPitchTables(*rate);
    for (int k = 0; k < kWaveforms - 1; ++k) {
        float** pointer = &rate->setPointers[k];
        const bool fill = request(context, T::kSetNames[k], pointer, T::kSetFloats);
        if (fill && *pointer) {
            writeAmplitudeSeries(static_cast<Waveform>(k + 1));
            buildHarmonicSet<T>(*pointer);
        }
        // A host that has no memory for a set leaves that waveform playing the sine table.
        rate->waveTables[k + 1] = *pointer ? *pointer : sineTable<T>();
    }
    rate->waveTables[0] = sineTable<T>();
    rate->khzScale = static_cast<float>(1.0 / (static_cast<double>(sampleRate) * 0.0001));
    rate->hzScale = static_cast<float>(1.0 / (static_cast<double>(sampleRate) * 0.1));
    ratesOf<T>().push_back(std::move(rate));
    return *ratesOf<T>().back();
}

template void buildSineTable<ExactTables>();
template void buildSineTable<HqTables>();
template void buildHarmonicSet<ExactTables>(float*);
template void buildHarmonicSet<HqTables>(float*);
template const RateTables& openTables<ExactTables>(float, SharedTableRequest, void*);
template const RateTables& openTables<HqTables>(float, SharedTableRequest, void*);
template const RateTables* findRateTables<ExactTables>(float);
template const RateTables* findRateTables<HqTables>(float);

} // namespace vx::osc
